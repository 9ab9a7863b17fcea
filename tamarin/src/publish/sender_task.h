#pragma once
// The one task that reads the video sender's RTCP for the whole stream: reception
// reports become the shared snapshot, picture-loss indications and full intra
// requests raise the keyframe flag. It ends, silently, when a read fails (the
// connection closed at teardown).

#include <asio/awaitable.hpp>

#include <memory>

#include "base/result.h"
#include "rtc/peer_connection.h"
#include "rtc/runtime.h"
#include "tamarin/publish/counters.h"

namespace tamarin {

asio::awaitable<void> sender_rtcp_task(std::shared_ptr<rtc::RtpSender> sender, SharedPublishCounters counters,
                                       SharedKeyframeFlag flag);

// Spawns the task on `runtime` through a short blocking step and returns at once; the
// task is not waited for. Fails only when the runtime refuses the step.
base::Status spawn_sender_task(rtc::Runtime& runtime, std::shared_ptr<rtc::RtpSender> sender,
                               SharedPublishCounters counters, SharedKeyframeFlag flag);

}  // namespace tamarin
