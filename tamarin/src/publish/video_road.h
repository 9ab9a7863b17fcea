#pragma once
// The video's road from the frame loop to the wire, wired here and nowhere else:
// the writer packetizes each access unit; the pacer takes its packets and lets
// them onto the track at the pace of the bitrate in force, from the runtime,
// never on the frame loop's time; each packet counts as sent when it reaches the
// track; and packets a receiver asks for again go through the pacer's budget.

#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>

#include "tamarin/publish/counters.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"
#include "tamarin/src/publish/pacer.h"

namespace tamarin {

struct VideoRoad {
  std::unique_ptr<RtpTrackWriter> writer;  // units go in here (write_video_frame)
  std::shared_ptr<Pacer> pacer;            // told the bitrate in force
};

// The road for `publisher`'s video track with `ssrc`; the pacer's timed batches
// run on `io`.
VideoRoad wire_video_road(asio::io_context& io, Publisher& publisher, uint32_t ssrc, SharedKeyframeFlag flag,
                          SharedPublishCounters counters);

}  // namespace tamarin
