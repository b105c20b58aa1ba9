/*
 * Cuts a raw H.264 byte stream into pictures that can be sent one at a time and reads picture size
 * and frame rate from the first sequence parameter set that parses. splitAccessUnits() drives the
 * work: findNalUnits() yields offsets into the caller's buffer, and each non-empty range is
 * classified by type and copied, behind a four-byte start code, into the unit being built.
 * parseSps() strips the escape bytes with unescape() and then pulls the fields through BitReader.
 * Fields have no fixed positions, so even an unused one must be read to reach the next.
 */
#include "H264.h"

namespace oblinor {

// Each range runs from the byte after one 00 00 01 to the zeros before the next. For 00 00 00 01
// 67 42 00 00 01 68 the result is [4, 6) and [9, 10). Two start codes in a row give an empty
// range, which callers have to skip.
std::vector<NalRange> findNalUnits(const uint8_t* data, size_t size) {
    std::vector<NalRange> units;
    size_t i = 0;
    // SIZE_MAX means that no start code has been seen yet, so bytes ahead of the first one are
    // dropped.
    size_t current = SIZE_MAX;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            size_t codeStart = i;
            if (codeStart > 0 && data[codeStart - 1] == 0) --codeStart;
            if (current != SIZE_MAX) {
                // Trailing zero bytes belong to no NAL unit.
                size_t end = codeStart;
                while (end > current && data[end - 1] == 0) --end;
                units.push_back({current, end});
            }
            current = i + 3;
            i += 3;
            continue;
        }
        ++i;
    }
    // When the stream ends right after a start code, current equals size and there is no unit to
    // add.
    if (current != SIZE_MAX && current < size) {
        size_t end = size;
        while (end > current && data[end - 1] == 0) --end;
        units.push_back({current, end});
    }
    return units;
}

namespace {

// Reads from the most significant bit down. A failed read may already have moved the position, so
// callers give up instead of trying again.
class BitReader {
public:
    BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    bool bit(uint32_t& value) {
        if (position_ >= bytes_.size() * 8) return false;
        value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return true;
    }
    bool bits(int count, uint32_t& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            uint32_t b = 0;
            if (!bit(b)) return false;
            value = (value << 1) | b;
        }
        return true;
    }
    // Unsigned Exp-Golomb code: count the zeros before the first 1, then read that many more bits.
    // 00101 has two zeros and the rest 01, which gives 3 + 1 = 4. Refusing more than 31 zeros
    // keeps the shift below within 32 bits.
    bool ue(uint32_t& value) {
        int zeros = 0;
        uint32_t b = 0;
        while (true) {
            if (!bit(b)) return false;
            if (b) break;
            if (++zeros > 31) return false;
        }
        uint32_t rest = 0;
        if (!bits(zeros, rest)) return false;
        value = ((1u << zeros) - 1) + rest;
        return true;
    }
    // Signed form of ue(): odd codes are positive and even ones zero or negative, so codes 1, 2,
    // 3, 4 give 1, -1, 2, -2.
    bool se(int32_t& value) {
        uint32_t code = 0;
        if (!ue(code)) return false;
        value = (code & 1) ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
        return true;
    }
    bool skip(int count) {
        uint32_t ignored = 0;
        for (int i = 0; i < count; ++i)
            if (!bit(ignored)) return false;
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};

// The RBSP of a NAL unit: its payload without emulation-prevention bytes.
std::vector<uint8_t> unescape(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        // Encoders put a 3 after two zeros so that a payload cannot imitate a start code: 00 00 03
        // 01 stands for 00 00 01. Left in, the extra byte would shift every field after it.
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out.push_back(data[i]);
    }
    return out;
}

// Entries are coded as differences, and once next becomes 0 the remaining entries take no bits.
// The values are tracked only to know how much to read.
bool skipScalingList(BitReader& reader, int count) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < count; ++j) {
        if (next != 0) {
            int32_t delta = 0;
            if (!reader.se(delta)) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

}  // namespace

// Until the picture size is accepted, a failure returns false and leaves info untouched.
// Everything after that is optional, so running out of bits there still returns true, with
// frameRate at 0.
bool parseSps(const uint8_t* nal, size_t size, SpsInfo& info) {
    if (size < 4 || (nal[0] & 0x1f) != 7) return false;
    BitReader r(unescape(nal + 1, size - 1));
    uint32_t profile = 0, constraints = 0, level = 0, id = 0, value = 0;
    if (!r.bits(8, profile) || !r.bits(8, constraints) || !r.bits(8, level) || !r.ue(id)) return false;
    uint32_t chroma = 1, separate = 0;
    // These profiles carry chroma format, bit depths and scaling lists ahead of the common fields.
    // For the others chroma keeps its value 1, which means 4:2:0.
    static const uint32_t highProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    bool high = false;
    for (uint32_t p : highProfiles) high = high || p == profile;
    if (high) {
        if (!r.ue(chroma)) return false;
        if (chroma == 3 && !r.bit(separate)) return false;
        uint32_t matrix = 0;
        if (!r.ue(value) || !r.ue(value) || !r.bit(value) || !r.bit(matrix)) return false;
        if (matrix) {
            // The first six lists are 4x4 with 16 entries, the others 8x8 with 64; 4:4:4 video has
            // four more of the large ones.
            int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                uint32_t present = 0;
                if (!r.bit(present)) return false;
                if (present && !skipScalingList(r, i < 6 ? 16 : 64)) return false;
            }
        }
    }
    uint32_t pocType = 0;
    if (!r.ue(value) || !r.ue(pocType)) return false;
    if (pocType == 0) {
        if (!r.ue(value)) return false;
    } else if (pocType == 1) {
        int32_t offset = 0;
        uint32_t cycle = 0;
        if (!r.bit(value) || !r.se(offset) || !r.se(offset) || !r.ue(cycle) || cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!r.se(offset)) return false;
    }
    uint32_t widthMbs = 0, heightMaps = 0, frameMbsOnly = 0;
    if (!r.ue(value) || !r.bit(value) || !r.ue(widthMbs) || !r.ue(heightMaps) || !r.bit(frameMbsOnly)) return false;
    if (!frameMbsOnly && !r.bit(value)) return false;
    uint32_t cropping = 0, left = 0, right = 0, top = 0, bottom = 0;
    if (!r.bit(value) || !r.bit(cropping)) return false;
    if (cropping && (!r.ue(left) || !r.ue(right) || !r.ue(top) || !r.ue(bottom))) return false;

    // Cropping is counted in chroma-sized steps, doubled vertically when frames may be coded as
    // fields. With 4:2:0, widthMbs 119, heightMaps 67, frameMbsOnly 1 and bottom 4, the width is
    // 120 * 16 = 1920 and the height 68 * 16 - 2 * 4 = 1080.
    uint32_t cropX = 1, cropY = 2 - frameMbsOnly;
    if (chroma != 0 && !separate) {
        uint32_t subWidth = chroma == 3 ? 1 : 2;
        uint32_t subHeight = chroma == 1 ? 2 : 1;
        cropX = subWidth;
        cropY = subHeight * (2 - frameMbsOnly);
    }
    int64_t width = static_cast<int64_t>(widthMbs + 1) * 16 - static_cast<int64_t>(cropX) * (left + right);
    int64_t height = static_cast<int64_t>(2 - frameMbsOnly) * (heightMaps + 1) * 16 -
                     static_cast<int64_t>(cropY) * (top + bottom);
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
    info.width = static_cast<int>(width);
    info.height = static_cast<int>(height);
    info.profile = static_cast<int>(profile);
    info.level = static_cast<int>(level);
    info.frameRate = 0;

    uint32_t vui = 0;
    if (!r.bit(vui) || !vui) return true;
    uint32_t flag = 0;
    if (!r.bit(flag)) return true;
    if (flag) {
        uint32_t idc = 0;
        if (!r.bits(8, idc)) return true;
        // The value 255 announces an explicit sample aspect ratio, two 16-bit numbers.
        if (idc == 255 && !r.skip(32)) return true;
    }
    if (!r.bit(flag)) return true;
    if (flag && !r.skip(1)) return true;
    if (!r.bit(flag)) return true;
    if (flag) {
        uint32_t colour = 0;
        if (!r.skip(4) || !r.bit(colour)) return true;
        if (colour && !r.skip(24)) return true;
    }
    if (!r.bit(flag)) return true;
    if (flag && (!r.ue(value) || !r.ue(value))) return true;
    if (!r.bit(flag) || !flag) return true;
    uint32_t unitsInTick = 0, timeScale = 0;
    if (!r.bits(32, unitsInTick) || !r.bits(32, timeScale)) return true;
    if (unitsInTick > 0 && timeScale > 0) {
        // A tick lasts one field, hence the 2: timeScale 50 with unitsInTick 1 gives 25 frames per
        // second. A rate outside 1 to 240 is ignored, and loadVideoFile() then uses its fallback.
        double rate = static_cast<double>(timeScale) / (2.0 * unitsInTick);
        if (rate >= 1 && rate <= 240) info.frameRate = rate;
    }
    return true;
}

// NAL units gather in `unit` until one arrives that belongs to the next picture; finish() then
// moves it to out.units.
bool splitAccessUnits(const std::vector<uint8_t>& stream, H264Stream& out, std::string& error) {
    out = H264Stream{};
    const uint8_t* data = stream.data();
    auto nals = findNalUnits(data, stream.size());
    std::vector<uint8_t> sps, pps;
    bool haveInfo = false;

    AccessUnit unit;
    bool unitHasVcl = false, unitHasSps = false, unitHasPps = false;
    size_t unitFirstNal = 0;  // bytes of a leading access unit delimiter
    // Does nothing before a slice has been seen, so parameter sets at the very end of the stream
    // make no unit of their own.
    auto finish = [&]() {
        if (!unitHasVcl) return;
        if (unit.key && (!unitHasSps || !unitHasPps) && !sps.empty() && !pps.empty()) {
            std::vector<uint8_t> headers;
            static const uint8_t code[] = {0, 0, 0, 1};
            if (!unitHasSps) {
                headers.insert(headers.end(), code, code + 4);
                headers.insert(headers.end(), sps.begin(), sps.end());
            }
            if (!unitHasPps) {
                headers.insert(headers.end(), code, code + 4);
                headers.insert(headers.end(), pps.begin(), pps.end());
            }
            // A delimiter has to stay first in its access unit, so the headers go in right behind
            // it.
            unit.data.insert(unit.data.begin() + static_cast<std::ptrdiff_t>(unitFirstNal), headers.begin(),
                             headers.end());
        }
        out.units.push_back(std::move(unit));
        unit = AccessUnit{};
        unitHasVcl = unitHasSps = unitHasPps = false;
        unitFirstNal = 0;
    };

    for (const auto& nal : nals) {
        if (nal.end <= nal.begin) continue;
        const uint8_t* payload = data + nal.begin;
        size_t size = nal.end - nal.begin;
        int type = payload[0] & 0x1f;
        bool vcl = type >= 1 && type <= 5;
        // A slice header opens with the number of its first macroblock, and 0 is coded as a single
        // 1 bit. The top bit therefore marks the first slice of a picture; later slices join the
        // same unit.
        bool firstSlice = vcl && size > 1 && (payload[1] & 0x80);
        bool startsUnit = type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18) || firstSlice;
        // Requiring a slice first keeps a delimiter, parameter sets and SEI together with the
        // picture they precede.
        if (unitHasVcl && startsUnit) finish();
        if (type == 7) {
            sps.assign(payload, payload + size);
            unitHasSps = true;
            SpsInfo info;
            if (!haveInfo && parseSps(payload, size, info)) {
                out.info = info;
                haveInfo = true;
            }
        }
        if (type == 8) {
            pps.assign(payload, payload + size);
            unitHasPps = true;
        }
        static const uint8_t code[] = {0, 0, 0, 1};
        unit.data.insert(unit.data.end(), code, code + 4);
        unit.data.insert(unit.data.end(), payload, payload + size);
        if (type == 9 && unit.data.size() == 4 + size) unitFirstNal = unit.data.size();
        if (vcl) unitHasVcl = true;
        if (type == 5) unit.key = true;
    }
    // No NAL unit follows the last picture to close it.
    finish();

    if (out.units.empty()) {
        error = "no H.264 picture found (expected an Annex-B byte stream)";
        return false;
    }
    if (!haveInfo) {
        error = "no usable sequence parameter set found";
        return false;
    }
    return true;
}

}  // namespace oblinor
