/*
 * Reads RTCP batches from the video sender in a loop and applies each to the shared counters and
 * the keyframe flag.
 */
#include "tamarin/src/publish/sender_task.h"

#include "tamarin/src/publish/rtcp_feedback.h"

namespace tamarin {

asio::awaitable<void> sender_rtcp_task(std::shared_ptr<rtc::RtpSender> sender, SharedPublishCounters counters,
                                       SharedKeyframeFlag flag) {
  std::optional<uint32_t> ssrc;
  auto params = sender->get_parameters();
  // Read once, before the loop. With no encoding the SSRC stays empty, and the task then handles
  // keyframe requests but no report blocks.
  if (!params.encodings.empty()) ssrc = params.encodings.front().ssrc;
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch.ok()) co_return;
    apply_rtcp_batch(*counters, *flag, ssrc, *batch, batch_time_now);
  }
}

base::Status spawn_sender_task(rtc::Runtime& runtime, std::shared_ptr<rtc::RtpSender> sender,
                               SharedPublishCounters counters, SharedKeyframeFlag flag) {
  auto* rt = &runtime;
  return runtime.block_on([rt, sender = std::move(sender), counters = std::move(counters), flag = std::move(flag)]() {
    // The coroutine takes its own shared pointers, so it outlives this lambda.
    rt->spawn(sender_rtcp_task(sender, counters, flag));
  });
}

}  // namespace tamarin
