// SPDX-License-Identifier: MIT
// Telnet on a connection that carries a binary protocol: we ask for BINARY
// both ways and for SUPPRESS-GO-AHEAD, refuse every other option, double
// IAC on the way out and undo it on the way in, and send CR as CR NUL while
// our side is not binary. Pure byte work, no descriptor: the line below
// feeds it what it reads and sends what it makes.
#pragma once

#include <cstddef>
#include <cstdint>

class TelnetCodec {
public:
    static constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251,
                                  SB = 250, SE = 240;
    static constexpr std::uint8_t BINARY = 0, SGA = 3;
    // Room a caller must give for the replies of one decode: every reply is
    // three bytes, and at most kRepliesMax are made in the whole connection.
    static constexpr unsigned kRepliesMax = 64;
    static constexpr std::size_t kReplyRoom = 3 * kRepliesMax;

    // Bytes of commands (negotiation, subnegotiation) the far side may send
    // in a row with no data between them. Past that it has ended the
    // connection as far as we are concerned: nothing more is decoded, and
    // ended() says the kind of command it was sending.
    static constexpr std::size_t kCommandRunMax = 4096;
    enum class Ended : std::uint8_t { No, Negotiation, Subnegotiation };

    // Our opening requests (12 bytes), into out.
    std::size_t start(std::uint8_t* out);

    // Turns n received bytes at p into the data they carry, in place, and
    // returns how many are data. The answers to negotiations go to replies
    // (room kReplyRoom), their length to *replyLen. A peer that keeps
    // negotiating gets kRepliesMax answers in all and is then ignored, and
    // one that sends kCommandRunMax bytes of commands without data has ended.
    std::size_t decode(std::uint8_t* p, std::size_t n, std::uint8_t* replies,
                       std::size_t* replyLen);

    // Encodes data for the wire: at most `room` bytes into out (room >= 2),
    // taking as many data bytes as fit whole; returns the bytes made and
    // leaves the count taken in *taken.
    std::size_t encode(const std::uint8_t* data, std::size_t n, std::uint8_t* out,
                       std::size_t room, std::size_t* taken) const;

    Ended ended() const { return ended_; }
    bool binaryIn() const { return him_[BINARY].on; }
    bool binaryOut() const { return us_[BINARY].on; }
    bool sgaIn() const { return him_[SGA].on; }
    bool sgaOut() const { return us_[SGA].on; }

private:
    // One side of an option we accept: in force, or asked for and not yet
    // answered.
    struct Side {
        bool on = false;
        bool asked = false;
    };
    enum class State : std::uint8_t { Data, Iac, Verb, Sub, SubIac };

    static bool accepted(std::uint8_t option) { return option == BINARY || option == SGA; }
    void negotiate(std::uint8_t verb, std::uint8_t option, std::uint8_t* replies,
                   std::size_t* replyLen);
    void reply(std::uint8_t verb, std::uint8_t option, std::uint8_t* replies,
               std::size_t* replyLen);

    Side us_[4];   // what we do (WILL/WONT from us, DO/DONT from the peer)
    Side him_[4];  // what the peer does
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    bool afterCr_ = false;  // the last data byte was a CR that may carry a NUL
    unsigned replies_ = 0;
    std::size_t commandRun_ = 0;  // command bytes since the last data byte
    Ended ended_ = Ended::No;
};
