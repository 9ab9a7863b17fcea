#include "tamarin/src/publish/video_road.h"

#include <span>
#include <utility>
#include <vector>

namespace tamarin {

VideoRoad wire_video_road(asio::io_context& io, Publisher& publisher, uint32_t ssrc, SharedKeyframeFlag flag,
                          SharedPublishCounters counters) {
  VideoRoad road;
  // The writer alone would write to the track at once (its outlet); here its
  // units go to the pacer, which passes them to that outlet counted.
  road.writer = std::make_unique<RtpTrackWriter>(make_video_writer(publisher.video_track, ssrc, flag, counters));
  road.pacer = Pacer::create(io, counted_outlet(std::move(road.writer->outlet), counters, true));
  road.writer->relay = paced_relay(road.pacer);
  // Packets asked for again share the pacing's budget.
  std::weak_ptr<rtc::PeerConnection> pc = publisher.pc;
  road.pacer->set_resend_outlet([pc](std::span<const uint8_t> packet) {
    if (auto p = pc.lock()) p->resend_now(packet);
  });
  publisher.pc->set_resend_route([pacer = std::weak_ptr<Pacer>(road.pacer)](std::vector<uint8_t> packet) {
    if (auto p = pacer.lock()) p->resend(std::move(packet));
  });
  return road;
}

}  // namespace tamarin
