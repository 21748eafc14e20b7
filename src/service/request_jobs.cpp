// The requests of the jobs (bake, scene.prepare, meshmaps, transfer) and of cancel.
#include "service/request_fields.h"

namespace kr::service::detail {
namespace {

// The largest signed 32-bit value, 2^31 - 1. A side that passes this limit also fits the uint32_t
// fields of PreviewTarget, so the casts below lose nothing.
constexpr uint64_t kMaxPreviewSide = 2147483647;

// Called only once read_bake has found the member. The present flag set here is what later lets a
// bake without any output map through. Range faults go through the nested reader p, so their paths
// are built from the preview object and not from the whole request.
PreviewTarget read_preview(const Reader& r) {
    const Reader p = r.object("preview");
    p.reject_unknown({"section", "width", "height"});
    PreviewTarget preview;
    preview.present = true;
    preview.section = p.string("section", true);
    // Checked at 64 bits before narrowing: 4294967297 cast first would turn into a width of 1 and
    // pass.
    const uint64_t width = p.count("width");
    if (width < 1 || width > kMaxPreviewSide) p.fail(p.path("width"), "out of range");
    const uint64_t height = p.count("height");
    if (height < 1 || height > kMaxPreviewSide) p.fail(p.path("height"), "out of range");
    preview.width = static_cast<uint32_t>(width);
    preview.height = static_cast<uint32_t>(height);
    return preview;
}

}  // namespace

// Serves both operations with one Job. For scene.prepare the accepted members shrink to the key
// lists and the settings, so release_after, outputs and preview are refused as unknown and their
// fields keep the defaults of Job.
Job read_bake(const Reader& r, bool scene_prepare) {
    if (scene_prepare) r.reject_unknown({"id", "op", "low", "high", "settings"});
    else r.reject_unknown({"id", "op", "low", "high", "settings", "release_after", "outputs", "preview"});
    Job job;
    job.low = r.key_list("low", true);
    job.high = r.key_list("high", true);
    job.settings = r.string_list("settings", false);
    // Has to come before outputs is read, since a scene.prepare request cannot carry that member.
    if (scene_prepare) return job;
    job.release_after = r.boolean_or("release_after", false);
    const Reader outputs = r.object("outputs");
    outputs.reject_unknown({"normal", "opacity"});
    job.normal = outputs.output_location("normal");
    job.opacity = outputs.output_location("opacity");
    if (r.find("preview")) job.preview = read_preview(r);
    // A bake that writes nothing would do all its work for nothing; a preview alone is a result
    // (the interactive preview bakes only for it).
    if (!job.normal.present && !job.opacity.present && !job.preview.present)
        r.fail(r.path("outputs"), "needs at least one map");
    return job;
}

Job read_meshmaps(const Reader& r) {
    r.reject_unknown({"id", "op", "low", "high", "stream", "release_after", "settings", "outputs"});
    Job job;
    job.low = r.key_list("low", true);
    // The high list is optional here, unlike in a bake; without it job.high stays empty.
    if (r.find("high")) job.high = r.key_list("high", false);
    job.stream = r.boolean_or("stream", false);
    job.release_after = r.boolean_or("release_after", false);
    job.settings = r.string_list("settings", false);
    const Reader outputs = r.object("outputs");
    outputs.reject_unknown({"opacity", "ao", "thickness", "curvature", "height", "world_normal", "id", "position",
                            "bent_normals"});
    bool any = false;
    // Slot i of job.maps belongs to name i of kMeshMapNames, so whoever reads the slots must use
    // the same order. A name added to that table also has to join the accepted list above, or a
    // request using it is refused before this loop runs.
    for (size_t i = 0; i < kMeshMapNames.size(); ++i) {
        job.maps[i] = outputs.output_location(kMeshMapNames[i]);
        any = any || job.maps[i].present;
    }
    if (!any) r.fail(r.path("outputs"), "needs at least one map");
    return job;
}

Job read_transfer(const Reader& r) {
    r.reject_unknown({"id", "op", "target", "source", "settings", "release_after"});
    Job job;
    // The target fills low and the source fills high, so a transfer travels in the same Job fields
    // as a bake, while the names passed to the reader stay those the client wrote.
    job.low = r.key_list("target", true);
    job.high = r.key_list("source", true);
    job.settings = r.string_list("settings", false);
    job.release_after = r.boolean_or("release_after", false);
    return job;
}

Cancel read_cancel(const Reader& r) {
    r.reject_unknown({"id", "op", "job"});
    return Cancel{r.integer("job")};
}

}  // namespace kr::service::detail
