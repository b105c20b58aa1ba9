// Reading H.264 Annex-B byte streams: the stream is cut into NAL units at its
// start codes and the NAL units are grouped into access units (one picture
// each, with the parameter sets and SEI that precede it). The sequence
// parameter set gives the picture size and, when it carries timing
// information, the frame rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oblinor {

struct AccessUnit {
    std::vector<uint8_t> data;  // Annex-B bytes, start codes included
    bool key = false;           // holds an IDR picture
};

struct SpsInfo {
    int width = 0;
    int height = 0;
    double frameRate = 0;  // 0 when the stream carries no timing information
    int profile = 0;
    int level = 0;
};

struct H264Stream {
    std::vector<AccessUnit> units;
    SpsInfo info;
};

// Offsets of the NAL units in `data`: [begin, end) of each, payload after the start code.
struct NalRange {
    size_t begin;  // first byte after the start code
    size_t end;
};
std::vector<NalRange> findNalUnits(const uint8_t* data, size_t size);

// Parses a sequence parameter set NAL unit (header byte included).
bool parseSps(const uint8_t* nal, size_t size, SpsInfo& info);

// Splits a whole stream into access units. Key units that lack the sequence
// and picture parameter sets get the latest ones put in front, so that every
// key frame can start a decoder. False with `error` when the stream holds no
// picture or no parameter set.
bool splitAccessUnits(const std::vector<uint8_t>& stream, H264Stream& out, std::string& error);

}  // namespace oblinor
