#pragma once
// Reads an EXR file back through OpenEXR, the independent oracle of the tests that check
// written maps; never linked into korrin. Link the test with PkgConfig::KR_ORACLE_OPENEXR.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kr::test {

struct ExrPlanes {
    int width = 0;
    int height = 0;
    std::vector<std::string> channels;        // the file's channel names, in its order
    std::vector<std::vector<float>> planes;   // one per name, rows top first

    const std::vector<float>& operator[](const std::string& name) const {
        for (size_t i = 0; i < channels.size(); ++i)
            if (channels[i] == name) return planes[i];
        static const std::vector<float> none;
        return none;
    }
    float at(const std::string& name, int x, int y) const { return (*this)[name][size_t(y) * size_t(width) + size_t(x)]; }
};

inline ExrPlanes read_exr_planes(const std::filesystem::path& path) {
    Imf::InputFile file(path.c_str());
    const Imf::Header& header = file.header();
    ExrPlanes out;
    out.width = header.dataWindow().max.x - header.dataWindow().min.x + 1;
    out.height = header.dataWindow().max.y - header.dataWindow().min.y + 1;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) out.channels.push_back(it.name());
    out.planes.assign(out.channels.size(), std::vector<float>(size_t(out.width) * size_t(out.height)));
    Imf::FrameBuffer frame;
    for (size_t k = 0; k < out.channels.size(); ++k) {
        frame.insert(out.channels[k], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(out.planes[k].data()),
                                                 sizeof(float), sizeof(float) * size_t(out.width)));
    }
    file.setFrameBuffer(frame);
    file.readPixels(header.dataWindow().min.y, header.dataWindow().max.y);
    return out;
}

}  // namespace kr::test
