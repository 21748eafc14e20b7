#pragma once
// The service's Normal bake job and its first half, scene.prepare: the meshes' scene and low
// preparation taken from or added to the scene cache, then (for a bake) one kr::pipeline::run_bake
// on them, with its events and exactly one final event.
#include <chrono>
#include <memory>

#include "service/line_writer.h"
#include "service/requests.h"
#include "service/service_state.h"

namespace kr::service {

// Runs on the normal worker. Writes nothing when the job was cancelled (and so removed or
// replaced in the job map) before it started.
// `bake` false runs scene.prepare.
void run_bake_job(const std::shared_ptr<JobState>& state, const Job& job, bool bake,
                  std::chrono::steady_clock::time_point queued, Service& service, LineWriter& writer);

}  // namespace kr::service
