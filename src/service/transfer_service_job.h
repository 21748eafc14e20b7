#pragma once
// The service's transfer job: kr::transfer_job::run on kept meshes (the target keys and the
// source keys), with the service's GPU cache of the source scene, its events and exactly one
// final event.
#include <chrono>
#include <memory>

#include "service/line_writer.h"
#include "service/requests.h"
#include "service/service_state.h"

namespace kr::service {

// Runs on the normal worker. Writes nothing when the job was cancelled (and so removed or
// replaced in the job map) before it started.
void run_transfer_job(const std::shared_ptr<JobState>& state, const Job& job,
                      std::chrono::steady_clock::time_point queued, Service& service, LineWriter& writer);

}  // namespace kr::service
