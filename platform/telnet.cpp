#include "platform/telnet.h"

std::size_t TelnetCodec::start(std::uint8_t* out) {
    const std::uint8_t asks[] = {IAC, WILL, BINARY, IAC, DO, BINARY,
                                 IAC, WILL, SGA,    IAC, DO, SGA};
    for (std::size_t i = 0; i < sizeof asks; ++i) out[i] = asks[i];
    us_[BINARY].asked = him_[BINARY].asked = true;
    us_[SGA].asked = him_[SGA].asked = true;
    return sizeof asks;
}

void TelnetCodec::reply(std::uint8_t verb, std::uint8_t option, std::uint8_t* replies,
                        std::size_t* replyLen) {
    if (replies_ >= kRepliesMax) return;
    ++replies_;
    replies[(*replyLen)++] = IAC;
    replies[(*replyLen)++] = verb;
    replies[(*replyLen)++] = option;
}

// An option we accept is agreed once, and answered only when the peer asked
// first (an answer to our own request needs none); one we refuse is refused
// each time it is offered. Nothing answers an answer that changes nothing,
// so two sides that agree cannot loop.
void TelnetCodec::negotiate(std::uint8_t verb, std::uint8_t option, std::uint8_t* replies,
                            std::size_t* replyLen) {
    const bool fromPeer = verb == WILL || verb == WONT;  // about what the peer does
    const bool enable = verb == WILL || verb == DO;
    if (!accepted(option)) {
        if (enable) reply(fromPeer ? DONT : WONT, option, replies, replyLen);
        return;
    }
    Side& side = fromPeer ? him_[option] : us_[option];
    if (enable && !side.on) {
        side.on = true;
        if (!side.asked) reply(fromPeer ? DO : WILL, option, replies, replyLen);
    } else if (!enable && side.on) {
        side.on = false;
        reply(fromPeer ? DONT : WONT, option, replies, replyLen);
    }
    side.asked = false;
}

std::size_t TelnetCodec::decode(std::uint8_t* p, std::size_t n, std::uint8_t* replies,
                                std::size_t* replyLen) {
    *replyLen = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n && ended_ == Ended::No; ++i) {
        const std::uint8_t b = p[i];
        const State before = state_;
        const std::size_t keptBefore = kept;
        switch (state_) {
            case State::Data:
                if (b == IAC) {
                    state_ = State::Iac;
                    break;
                }
                // Outside binary a CR travels as CR NUL: the NUL is not data.
                if (afterCr_ && b == 0 && !binaryIn()) {
                    afterCr_ = false;
                    break;
                }
                afterCr_ = b == '\r' && !binaryIn();
                p[kept++] = b;
                break;
            case State::Iac:
                if (b == IAC) {
                    afterCr_ = false;
                    p[kept++] = IAC;
                    state_ = State::Data;
                } else if (b >= WILL) {
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == SB) {
                    state_ = State::Sub;
                } else {
                    state_ = State::Data;  // NOP, GA, a mark, a stray SE: no data
                }
                break;
            case State::Verb:
                negotiate(verb_, b, replies, replyLen);
                state_ = State::Data;
                break;
            case State::Sub:
                // A subnegotiation of an option we never agreed: skipped whole.
                if (b == IAC) state_ = State::SubIac;
                break;
            case State::SubIac:
                state_ = b == SE ? State::Data : State::Sub;
                break;
        }
        // A NUL after CR is neither data nor a command.
        if (kept > keptBefore) {
            commandRun_ = 0;
        } else if ((before != State::Data || b == IAC) && ++commandRun_ > kCommandRunMax) {
            const bool sub = before == State::Sub || before == State::SubIac || state_ == State::Sub;
            ended_ = sub ? Ended::Subnegotiation : Ended::Negotiation;
        }
    }
    return kept;
}

std::size_t TelnetCodec::encode(const std::uint8_t* data, std::size_t n, std::uint8_t* out,
                                std::size_t room, std::size_t* taken) const {
    std::size_t made = 0, i = 0;
    const bool crNul = !binaryOut();
    for (; i < n; ++i) {
        const std::uint8_t b = data[i];
        const bool two = b == IAC || (b == '\r' && crNul);
        if (made + (two ? 2 : 1) > room) break;
        out[made++] = b;
        if (two) out[made++] = b == IAC ? IAC : 0;
    }
    *taken = i;
    return made;
}
