#pragma once
// The target of a bake's live preview: run_bake hands every finished region of the Normal map
// to the sink it was given, one region at a time (possibly from different worker threads).
#include "bake/normal_bake_settings.h"

namespace kr::pipeline {

class PreviewSink {
public:
    virtual ~PreviewSink() = default;
    // Called once per finished region of `result`'s maps (texel coordinates, top row 0).
    virtual void write(const BakeRegion& region, const NormalBakeResult& result) = 0;
};

}  // namespace kr::pipeline
