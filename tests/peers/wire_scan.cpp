/*
 * Tallies the ZMODEM frames of a recorded byte stream in one forward pass. The scan looks for a
 * pad and ZDLE lead-in, then reads a binary frame through a cursor that undoes the escapes, so
 * lengths count payload bytes and not line bytes. The cursor's position carries all progress: a
 * failed lead-in rewinds it, and a recording cut off inside a subpacket's data ends the scan with
 * the counts reached so far.
 */
#include "wire_scan.h"

namespace peers {

namespace {

constexpr unsigned char kPad = 0x2A;
constexpr unsigned char kDle = 0x18;

class Cursor {
public:
    explicit Cursor(const std::string& s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    size_t pos() const { return i_; }
    void seek(size_t i) { i_ = i; }
    int raw() { return done() ? -1 : static_cast<unsigned char>(s_[i_++]); }

    // One byte of a frame with ZDLE escapes undone. Returns the byte, or
    // 0x100 + the frame-end character for ZDLE h/i/j/k, or -1 at the end.
    int unescaped() {
        for (;;) {
            int c = raw();
            if (c < 0) return -1;
            if (c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93) continue;  // flow control
            if (c != kDle) {
                // True for 0x00-0x1F and 0x80-0x9F, less the four flow-control values dropped
                // above.
                if ((c & 0x60) == 0) ++bare;
                return c;
            }
            int d = raw();
            if (d < 0) return -1;
            if (d >= 'h' && d <= 'k') return 0x100 + d;
            if (d == 'l') return 0x7F;
            if (d == 'm') return 0xFF;
            // An escaped byte travels with bit 6 flipped: ZDLE 0x58 gives back 0x18.
            return d ^ 0x40;
        }
    }

    size_t bare = 0;  // control bytes taken unescaped

private:
    const std::string& s_;
    size_t i_ = 0;
};

}  // namespace

WireSummary scanWire(const std::string& bytes) {
    WireSummary w;
    Cursor c(bytes);
    while (!c.done()) {
        int b = c.raw();
        if (b != kPad) continue;
        size_t mark = c.pos();
        int n = c.raw();
        if (n == kPad) n = c.raw();
        if (n != kDle) {
            // Go on just after the first pad, so that in a run of three pads before ZDLE the
            // second can still start the header.
            c.seek(mark);
            continue;
        }
        int format = c.raw();
        if (format == 'B') {
            ++w.hexHeaders;
            if (c.raw() == '0') {  // its type, in hex
                int low = c.raw();
                if (low == '2') ++w.senderInits;
                if (low == '4') ++w.fileOffers;
            }
            continue;
        }
        if (format != 'A' && format != 'C') {
            c.seek(mark);
            continue;
        }
        format == 'A' ? ++w.crc16Headers : ++w.crc32Headers;
        int type = c.unescaped();
        if (type == 2) ++w.senderInits;
        if (type == 4) ++w.fileOffers;
        for (int k = 0; k < 4; ++k) c.unescaped();
        int crcLen = format == 'A' ? 2 : 4;
        for (int k = 0; k < crcLen; ++k) c.unescaped();
        if (type != 4 && type != 10) continue;
        // Subpackets until one that ends the frame.
        for (;;) {
            size_t len = 0;
            int end = -1;
            // The cursor's count also grows in headers and ZFILE subpackets; the difference taken
            // after the CRC keeps this subpacket's share, its CRC bytes included.
            const size_t bareBefore = c.bare;
            for (;;) {
                int x = c.unescaped();
                if (x < 0) return w;
                if (x >= 0x100) {
                    end = x - 0x100;
                    break;
                }
                ++len;
            }
            for (int k = 0; k < crcLen; ++k) c.unescaped();
            if (type == 10) {
                ++w.dataSubpackets;
                w.bareControls += c.bare - bareBefore;
                if (end == 'k') ++w.waitEnds;
                if (end == 'j') ++w.queryEnds;
                w.subpacketBytes += len;
                if (len > w.longestSubpacket) w.longestSubpacket = len;
            }
            // After i or j another subpacket follows directly, with no header between.
            if (end == 'h' || end == 'k') break;
        }
    }
    return w;
}

}  // namespace peers
