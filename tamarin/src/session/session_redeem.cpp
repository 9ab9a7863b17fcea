/*
 * Trades the plan's pass for the redemption whose lease later requests carry; a failed request and
 * an unreadable reply log the same advice.
 */
#include "tamarin/src/session/session_steps.h"

namespace tamarin::session::steps {

bool Session::redeem() {
  auto reply = post_(client_, redeem_body(req_.pass));
  std::string error;
  if (!reply.ok()) {
    error = reply.error().message;
  } else {
    // redemption_ is assigned only when the reply parses, otherwise it keeps its initial value.
    auto r = read_redemption(*reply);
    if (r.ok())
      redemption_ = std::move(*r);
    else
      error = r.error().message;
  }
  if (error.empty()) return true;
  log("\n  That code was not accepted.\n");
  log("  Codes can only be used once and they expire after two minutes.");
  log("  Open your Tarn, press Stream your game, and paste the new one.\n");
  log("  Details, if you are reporting this: " + error + "\n");
  return false;
}

}  // namespace tamarin::session::steps
