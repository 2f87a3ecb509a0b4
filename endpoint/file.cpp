#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "diag/console.h"
#include "endpoint/endpoint.h"
#include "endpoint/fileinfo.h"

// The receiver's half of the file adapter: what a ZFILE offer says, taken
// to the endpoint's store, with the receiver's console lines.

namespace {

StoreOffer offerOf(const char* information) {
    const OfferedFileInfo info = parseFileInfo(information);
    StoreOffer offer;
    offer.hasLength = info.hasLength;
    offer.length = info.length;
    offer.date = info.hasDate ? info.date : 0;
    return offer;
}

}  // namespace

ManageVerdict fileManage(ZMEndpoint* endpoint, const char* name,
                         const char* information, unsigned zf1) {
    const FileStore& store = endpoint->store;
    const char* local = fileLocalName(name);
    // Whatever the sender asks: a name given twice in a batch (say, two
    // directories' files of one name) keeps the first file.
    if (store.taken(local)) return {Manage::Skip, "a file of that name came earlier in this batch"};
    struct stat st{};
    bool regular = false;
    const bool stands = store.standing(local, &regular, &st);
    const unsigned choice = zf1 & kManageMask;
    if (!stands || !regular) {
        // What stands under the name and is no regular file is refused
        // when the file is created, whatever the option says.
        if ((zf1 & kManageSkipNoLocal) && !stands)
            return {Manage::Skip, "sent only to replace a file, and none is here"};
        return {Manage::Receive, nullptr};
    }
    const OfferedFileInfo offer = parseFileInfo(information);
    const bool newer = offer.hasDate && offer.date > static_cast<long long>(st.st_mtime);
    const bool longer = offer.hasLength && offer.length > static_cast<long long>(st.st_size);
    switch (choice) {
        case ZMPROT:
            return {Manage::Skip, "kept: the sender asked not to replace it"};
        case ZMCHNG:
            // No other name is made up here: ours stays, as with ZMPROT.
            return {Manage::Skip, "kept: the sender asked for another name"};
        case ZMNEW:
            if (newer) return {Manage::Receive, nullptr};
            return {Manage::Skip, "kept: ours is as new"};
        case ZMNEWL:
            if (newer || longer) return {Manage::Receive, nullptr};
            return {Manage::Skip, "kept: ours is as new and as long"};
        case ZMDIFF:
            if (offer.hasLength && offer.hasDate && offer.length == st.st_size &&
                offer.date == static_cast<long long>(st.st_mtime))
                return {Manage::Skip, "kept: the same length and date"};
            return {Manage::Receive, nullptr};
        case ZMAPND:
            if (store.appendAllowed()) return {Manage::Append, nullptr};
            return {Manage::Skip, "kept: appending is not allowed"};
        default:
            // ZMCLOB, none, and ZMCRC: a file that is the same is replaced
            // by the same bytes, which costs the time and nothing more.
            return {Manage::Receive, nullptr};
    }
}

void fileBeginBatch(ZMEndpoint* endpoint) { endpoint->store.beginBatch(); }

void fileAppendWhenWhole(ZMEndpoint* endpoint) { endpoint->store.appendWhenWhole(); }

// ZMODEM proves a partial (ZCRC) before it takes it up.
void fileCreate(ZMEndpoint* endpoint, const char* name, const char* information,
                std::uint32_t* position, std::uint32_t* skip) {
    conPrintf("opening file %s\n", VisibleName(name).text);
    closeSentFile(endpoint);
    std::uint32_t held = 0;
    const bool made =
        endpoint->store.create(fileLocalName(name), offerOf(information), Resume::Allowed, &held);
    *position = held;
    *skip = 0;
    // Data for a file that could not be created has nowhere to go: the
    // receiver skips the file instead of taking it.
    if (!made) {
        conPrintf("failed to open file %s\n", VisibleName(name).text);
        *skip = 1;
    }
}

void fileWriteBlock(ZMEndpoint* endpoint, const void* bytes, ULONG length) {
    endpoint->store.write(bytes, length);
}

void fileClose(ZMEndpoint* endpoint) {
    conPrintf("closing file\n");
    if (!endpoint->store.receiving()) {
        closeSentFile(endpoint);
        return;
    }
    endpoint->store.finish();
}

void fileRelease(ZMEndpoint* endpoint) {
    endpoint->store.drop();
    closeSentFile(endpoint);
}

int fileKeepsWhatArrived(ZMEndpoint* endpoint) {
    return endpoint->store.keepsWhatArrived();
}

int fileReadAt(ZMEndpoint* endpoint, std::uint32_t at, void* buffer, ULONG length,
               std::uint32_t* count) {
    return endpoint->store.readAt(at, buffer, length, count);
}

void fileKeepFirst(ZMEndpoint* endpoint, std::uint32_t length,
                   std::uint32_t* position) {
    *position = length;
    endpoint->store.keepFirst(length);
}
