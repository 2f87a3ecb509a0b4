#include "session/session.h"

int main(int argc, char** argv) { return zarnoMain(argc, argv); }
