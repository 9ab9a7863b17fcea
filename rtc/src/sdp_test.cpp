/*
 * These tests check the SDP writer and parser from both sides: what write() puts out for a known
 * description, and what parse() accepts, stores or refuses. The sample() description drives the
 * writer test, the round trip and the truncation test, so a change to it must be matched in the
 * expected line list. The refusal tests compare whole error sentences, including the line number,
 * so they pin the wording, the limits and the line at which parsing stops. Many expected line
 * numbers are worked out from how many lines the test puts before the offending one.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace {

using namespace rtc::sdp;

// Splits at '\n', strips one trailing '\r' and drops empty lines. The result therefore looks the
// same for CRLF and bare LF text and hides blank lines, so callers that care about line endings
// must look at the raw text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : base::split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// Builds one audio and one video section with values chosen to show up in the text: '+' and '/' in
// the ICE credentials, a digest with a leading zero nibble, and codecs with and without channels.
// The credentials must stay within the parser's limits (ufrag of at least 4 characters, password
// of at least 22), because other tests parse this description back.
Description sample() {
  Description d;
  d.session_id = 42;
  d.session_version = 3;
  d.bundle = {"0", "1"};
  d.msid_semantic = "WMS *";
  Media audio;
  audio.kind = "audio";
  audio.mid = "0";
  audio.direction = Direction::recvonly;
  audio.ice_ufrag = "uf+1";
  audio.ice_pwd = "pw/0123456789abcdefghij";
  // The byte 0x01 has to come out as "01", not "1"; the expected text is AB:01:FF. The round trip
  // also needs the parser to take a three-byte digest under the name sha-256.
  audio.fingerprint = Fingerprint{"sha-256", {0xAB, 0x01, 0xFF}};
  audio.setup = "actpass";
  audio.rtcp_mux = true;
  audio.rtcp_rsize = true;
  // The feedback entry has an empty parameter, which must give "transport-cc" with nothing after
  // it. The channel count 2 becomes the "/2" in opus/48000/2.
  audio.codecs.push_back(Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {{"transport-cc", ""}}});
  audio.extmaps.push_back(Extmap{1, "http://example.test/ext", std::nullopt});
  audio.candidates.push_back(Candidate{"1", 1, "udp", 2130706431, "127.0.0.1", 40000, "host", ""});
  audio.end_of_candidates = true;
  // Video starts as a full copy of audio, so it shares the ICE credentials, fingerprint, setup,
  // rtcp flags, extmap, candidate and end-of-candidates mark. Anything added to audio above this
  // line also appears in the video section of the expected output.
  Media video = audio;
  video.kind = "video";
  video.mid = "1";
  video.direction = Direction::sendonly;
  // A channel count of 0 means the suffix is left out, giving H264/90000. The two nack entries
  // differ only in their parameter and must stay separate: "nack" and "nack pli".
  video.codecs = {Codec{102,
                        "H264",
                        90000,
                        0,
                        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                        {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}}};
  // The msid and the ssrc are set after the copy, so they belong to video alone; the audio section
  // in the expected output has neither line.
  video.msid = "tamarin game-video";
  video.ssrcs.push_back(Ssrc{1234, "cn", "tamarin game-video"});
  d.media = {audio, video};
  return d;
}

// Compares the complete output in order, so moving, adding or dropping a line in the writer fails
// here even when the parser would still accept the text.
TEST(SdpWriter, LinesInOrder) {
  auto got = lines_of(write(sample()));
  std::vector<std::string> want = {
      "v=0",
      "o=- 42 3 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0 1",
      "a=msid-semantic:WMS *",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111",
      "c=IN IP4 0.0.0.0",
      "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host",
      "a=end-of-candidates",
      "a=ice-ufrag:uf+1",
      "a=ice-pwd:pw/0123456789abcdefghij",
      "a=fingerprint:sha-256 AB:01:FF",
      "a=setup:actpass",
      "a=mid:0",
      "a=extmap:1 http://example.test/ext",
      "a=recvonly",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:111 opus/48000/2",
      "a=rtcp-fb:111 transport-cc",
      "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1",
      "m=video 9 UDP/TLS/RTP/SAVPF 102",
      "c=IN IP4 0.0.0.0",
      "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host",
      "a=end-of-candidates",
      "a=ice-ufrag:uf+1",
      "a=ice-pwd:pw/0123456789abcdefghij",
      "a=fingerprint:sha-256 AB:01:FF",
      "a=setup:actpass",
      "a=mid:1",
      "a=extmap:1 http://example.test/ext",
      "a=sendonly",
      "a=msid:tamarin game-video",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:102 H264/90000",
      "a=rtcp-fb:102 nack",
      "a=rtcp-fb:102 nack pli",
      "a=rtcp-fb:102 transport-cc",
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      "a=ssrc:1234 cname:cn",
      "a=ssrc:1234 msid:tamarin game-video",
  };
  EXPECT_EQ(got, want);
  // lines_of() strips the '\r', so the comparison above cannot tell CRLF from LF. This looks for a
  // CRLF in the raw text instead.
  EXPECT_NE(write(sample()).find("\r\n"), std::string::npos);
}

TEST(SdpParser, RoundTripKeepsEverything) {
  auto d = sample();
  auto parsed = parse(write(d));
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // successful result. The ASSERT form also leaves the test before parsed-> is used on a failed
  // one.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->session_id, 42u);
  EXPECT_EQ(parsed->bundle, d.bundle);
  // The count must be settled before the loop indexes both media lists with 0 and 1.
  ASSERT_EQ(parsed->media.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& a = parsed->media[i];
    const auto& b = d.media[i];
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.mid, b.mid);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.ice_ufrag, b.ice_ufrag);
    EXPECT_EQ(a.fingerprint, b.fingerprint);
    EXPECT_EQ(a.setup, b.setup);
    EXPECT_EQ(a.codecs, b.codecs);
    EXPECT_EQ(a.extmaps, b.extmaps);
    EXPECT_EQ(a.candidates, b.candidates);
    EXPECT_EQ(a.ssrcs, b.ssrcs);
    EXPECT_EQ(a.msid, b.msid);
    EXPECT_TRUE(a.rtcp_mux);
    EXPECT_TRUE(a.end_of_candidates);
  }
}

// ICE credentials, fingerprint and setup stand before the m= line here, and the section has none
// of its own, so the checks on m pass only if the parser hands session-level values down to the
// section. The b= line and the unknown attribute must be passed over without an error, and the
// lines end in a bare '\n'.
TEST(SdpParser, BrowserStyleAnswerWithSessionLevelTransport) {
  const char* text =
      "v=0\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
      "s=-\n"
      "t=0 0\n"
      "a=group:BUNDLE 0\n"
      "a=ice-ufrag:Ab12\n"
      "a=ice-pwd:secretsecretsecretsecret\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff\n"
      "a=setup:active\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103\n"
      "c=IN IP4 0.0.0.0\n"
      "b=AS:3000\n"
      "a=mid:0\n"
      "a=extmap:3/recvonly http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
      "a=recvonly\n"
      "a=rtcp-mux\n"
      "a=rtpmap:102 H264/90000\n"
      "a=rtcp-fb:102 goog-remb\n"
      "a=rtcp-fb:* nack\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
      "a=rtpmap:103 rtx/90000\n"
      "a=fmtp:103 apt=102\n"
      "a=candidate:1 1 UDP 2122260223 127.0.0.1 51000 typ host generation 0 network-id 1\n"
      "a=some-unknown-attribute:whatever\n";
  auto d = parse(text);
  ASSERT_TRUE(d.ok()) << d.error().message;
  ASSERT_EQ(d->media.size(), 1u);
  const auto& m = d->media[0];
  EXPECT_EQ(m.ice_ufrag, "Ab12");
  EXPECT_EQ(m.setup, "active");
  ASSERT_TRUE(m.fingerprint);
  // The digest text mixes upper and lower case: 16 pairs up to FF, then 16 more ending in a
  // lower-case ff. All must decode, giving 32 bytes with 0xFF at index 31.
  EXPECT_EQ(m.fingerprint->digest.size(), 32u);
  EXPECT_EQ(m.fingerprint->digest[31], 0xFF);
  EXPECT_EQ(m.direction, Direction::recvonly);
  ASSERT_EQ(m.extmaps.size(), 1u);
  EXPECT_EQ(m.extmaps[0].id, 3);
  // The "/recvonly" after the id belongs to the extmap and is separate from the section's own
  // a=recvonly line.
  EXPECT_EQ(m.extmaps[0].direction, Direction::recvonly);
  ASSERT_EQ(m.codecs.size(), 2u);
  // The entry for payload type 102 and the wildcard "*" entry end up in the same list, in the
  // order of their lines.
  EXPECT_EQ(m.codecs[0].feedback, (std::vector<Feedback>{{"goog-remb", ""}, {"nack", ""}}));
  EXPECT_EQ(m.codecs[1].fmtp, "apt=102");
  ASSERT_EQ(m.candidates.size(), 1u);
  // The transport keeps the case it was sent in, so code comparing it with "udp" must allow for
  // "UDP". What follows the candidate type is kept as one string in extra.
  EXPECT_EQ(m.candidates[0].transport, "UDP");
  EXPECT_EQ(m.candidates[0].extra, "generation 0 network-id 1");
}

// Two kinds of refusal are told apart. Text that is empty, too long or does not begin with v=0 "is
// not SDP"; text that begins properly but breaks a later rule "is not usable SDP", usually with
// the line at fault.
TEST(SdpParser, RefusesWhatIsNotSdp) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // The last case is one byte over the limit and consists of 'v' only. It expects the length
  // message, so the size has to be checked before the v=0 beginning. A number just outside its
  // range, such as extmap id 0, must be refused and not clamped.
  const std::vector<Case> cases = {
      {"", "the description is not SDP: it is empty"},
      {"hello", "the description is not SDP: it does not begin with v=0"},
      {"{\"sdp\": \"v=0\"}", "the description is not SDP: it does not begin with v=0"},
      {"v=1\r\n", "the description is not SDP: it does not begin with v=0"},
      {"\r\n\r\n", "the description is not SDP: it does not begin with v=0"},
      {"v", "the description is not SDP: it does not begin with v=0"},
      {"v=0", "the description is not usable SDP: it has no media section"},
      {head, "the description is not usable SDP: it has no media section"},
      {head + "garbage\r\n", "the description is not usable SDP: line 5: it is not of the form x=value"},
      {head + "M=audio 9 RTP 0\r\n", "the description is not usable SDP: line 5: it is not of the form x=value"},
      {head + "m=audio\r\n",
       "the description is not usable SDP: line 5: a media line needs a kind, a port and a protocol"},
      {head + "m=audio 99999 RTP/AVP 0\r\n",
       "the description is not usable SDP: line 5: the media port is not a number from 0 to 65535"},
      {head + "m=audio x RTP/AVP 0\r\n",
       "the description is not usable SDP: line 5: the media port is not a number from 0 to 65535"},
      {"v=0\r\no=- x 2 IN IP4 0.0.0.0\r\n",
       "the description is not usable SDP: line 2: the origin's session id and version must be numbers"},
      {"v=0\r\no=- 1\r\n", "the description is not usable SDP: line 2: the origin needs six fields"},
      {head + "m=audio 9 RTP/AVP 0\r\na=rtpmap:300 opus/48000\r\n",
       "the description is not usable SDP: line 6: the rtpmap's payload type is not a number from 0 to 127"},
      {head + "m=audio 9 RTP/AVP 0\r\na=rtpmap:111 opus\r\n",
       "the description is not usable SDP: line 6: an rtpmap encoding is name/rate[/channels]"},
      {head + "m=audio 9 RTP/AVP 0\r\na=rtpmap:111 opus/0\r\n",
       "the description is not usable SDP: line 6: the rtpmap's clock rate is not a positive number"},
      {head + "m=audio 9 RTP/AVP 0\r\na=rtpmap:111\r\n",
       "the description is not usable SDP: line 6: an rtpmap needs a payload type and an encoding"},
      {head + "m=audio 9 RTP/AVP 0\r\na=fmtp:111\r\n",
       "the description is not usable SDP: line 6: an fmtp needs a payload type and parameters"},
      {head + "m=audio 9 RTP/AVP 0\r\na=fingerprint:sha-256 AB:C\r\n",
       "the description is not usable SDP: line 6: the fingerprint digest is not colon-separated hexadecimal"},
      {head + "m=audio 9 RTP/AVP 0\r\na=fingerprint:sha-256 AB:\r\n",
       "the description is not usable SDP: line 6: the fingerprint digest is not colon-separated hexadecimal"},
      {head + "m=audio 9 RTP/AVP 0\r\na=fingerprint:sha-256\r\n",
       "the description is not usable SDP: line 6: a fingerprint needs an algorithm and a digest"},
      {head + "m=audio 9 RTP/AVP 0\r\na=fingerprint:sha-256 ZZ:11\r\n",
       "the description is not usable SDP: line 6: the fingerprint digest is not colon-separated hexadecimal"},
      {head + "m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 5 127.0.0.1\r\n",
       "the description is not usable SDP: line 6: a candidate needs foundation, component, transport, priority, "
       "address, port and type"},
      {head + "m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 5 127.0.0.1 70000 typ host\r\n",
       "the description is not usable SDP: line 6: a candidate's port is not a number from 0 to 65535"},
      {head + "m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp -5 127.0.0.1 7 typ host\r\n",
       "the description is not usable SDP: line 6: a candidate's priority is not a 32-bit number"},
      {head + "m=audio 9 RTP/AVP 0\r\na=extmap:0 urn:x\r\n",
       "the description is not usable SDP: line 6: the extmap id is not a number from 1 to 255"},
      {head + "m=audio 9 RTP/AVP 0\r\na=extmap:1/sideways urn:x\r\n",
       "the description is not usable SDP: line 6: the extmap direction is not a direction"},
      {head + "m=audio 9 RTP/AVP 0\r\na=ssrc:99999999999 cname:x\r\n",
       "the description is not usable SDP: line 6: the ssrc is not a 32-bit number"},
      {head + "m=audio 9 RTP/AVP 0\r\na=mid:\r\n", "the description is not usable SDP: line 6: the mid is empty"},
      {std::string(kMaxDescriptionBytes + 1, 'v'), "the description is not SDP: it is longer than 262144 bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// A "*" feedback line applies to every codec of the section, so a short line can create many
// entries. The test first shows that repeats add nothing, then that distinct entries run into a
// limit per codec and one per section.
TEST(SdpParser, FeedbackEntriesAreKeptOnceAndBounded) {
  // A 256 KiB answer of 128 codecs and then "a=rtcp-fb:*" lines to the end.
  std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF";
  // Uses all 128 payload types from 0 to 127, which is also the largest number of formats a media
  // line may list.
  for (int pt = 0; pt < 128; ++pt) text += " " + std::to_string(pt);
  text += "\r\n";
  for (int pt = 0; pt < 128; ++pt) text += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
  // Kept for the section limit below: five lines up to the m= line plus 128 rtpmap lines, 133 in
  // all.
  const std::string head = text;
  while (text.size() + 40 < kMaxDescriptionBytes) text += "a=rtcp-fb:* nack\r\na=rtcp-fb:7 nack pli\r\n";
  auto d = parse(text);
  ASSERT_TRUE(d.ok()) << d.error().message;
  ASSERT_EQ(d->media[0].codecs.size(), 128u);
  for (const auto& c : d->media[0].codecs) {
    // Payload type 7 gets "nack" from the wildcard and "nack pli" from its own line; the others
    // get the wildcard entry alone. Thousands of repeats must not count towards the limits, or
    // this text would be refused.
    const std::vector<Feedback> want = c.payload_type == 7 ? std::vector<Feedback>{{"nack", ""}, {"nack", "pli"}}
                                                           : std::vector<Feedback>{{"nack", ""}};
    EXPECT_EQ(c.feedback, want) << int(c.payload_type);
  }

  // Distinct entries past the bounds are refused with the line that brought them:
  // a codec's own, and the section's over all its codecs.
  text =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
      "a=rtpmap:96 H264/90000\r\na=rtpmap:97 H264/90000\r\n";
  for (size_t i = 0; i <= kMaxFeedbackPerCodec; ++i) text += "a=rtcp-fb:* x-" + std::to_string(i) + "\r\n";
  auto refused = parse(text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "the description is not usable SDP: line " + std::to_string(5 + 2 + 1 + 32) +
                                         ": a codec has more than 32 rtcp-fb entries");
  text = head;
  for (size_t i = 0; i < 3; ++i) text += "a=rtcp-fb:* x-" + std::to_string(i) + "\r\n";
  refused = parse(text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "the description is not usable SDP: line " + std::to_string(5 + 128 + 1 + 2) +
                                         ": a media section has more than 256 rtcp-fb entries");
}

// Tries both edges of each length: 4 and 256 characters pass for the ufrag, 3 and 257 fail; 22 and
// 256 pass for the password, 21 and 257 fail. Letters, digits, '+' and '/' are accepted, while '-'
// and a space are not.
TEST(SdpParser, TransportValuesAreTheOnesIceAndDtlsAllow) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string m = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  // The parentheses matter: with braces, std::string would take the two values as a list of
  // characters and hold just two of them.
  const std::string pwd22(22, 'p'), max(256, 'A');
  struct Case {
    std::string lines;  // session-level, or after the m= line when it starts with "m="
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"a=ice-ufrag:abcd\r\na=ice-pwd:" + pwd22 + "\r\n", ""},
      {"a=ice-ufrag:" + max + "\r\na=ice-pwd:" + max + "\r\n", ""},
      {"a=ice-ufrag:a+/9\r\n", ""},
      {"a=ice-ufrag:abc\r\n", "line 5: the ice-ufrag is not 4 to 256 ICE characters"},
      {"a=ice-ufrag:" + max + "A\r\n", "line 5: the ice-ufrag is not 4 to 256 ICE characters"},
      {"a=ice-ufrag:ab-cd\r\n", "line 5: the ice-ufrag is not 4 to 256 ICE characters"},
      {"a=ice-ufrag:\r\n", "line 5: the ice-ufrag is not 4 to 256 ICE characters"},
      {"a=ice-pwd:" + std::string(21, 'p') + "\r\n", "line 5: the ice-pwd is not 22 to 256 ICE characters"},
      {"a=ice-pwd:" + max + "A\r\n", "line 5: the ice-pwd is not 22 to 256 ICE characters"},
      {"a=ice-pwd:" + pwd22 + " x\r\n", "line 5: the ice-pwd is not 22 to 256 ICE characters"},
      {m + "a=ice-pwd:" + std::string(131072, 'p') + "\r\n", "line 6: the ice-pwd is not 22 to 256 ICE characters"},
      {"a=setup:holdconn\r\n", ""},
      {"a=setup:passive\r\n", ""},
      {"a=setup:Active\r\n", "line 5: the setup is not actpass, active, passive or holdconn"},
      {m + "a=setup:\r\n", "line 6: the setup is not actpass, active, passive or holdconn"},
      {"a=fingerprint:sha-512 " + std::string(64 * 3 - 1, 'A') + "\r\n",
       "line 5: the fingerprint digest is not colon-separated hexadecimal"},
      {"a=fingerprint:sha-256 AB CD\r\n", "line 5: a fingerprint needs an algorithm and a digest"},
      {"a=fingerprint:" + std::string(17, 's') + " AB\r\n",
       "line 5: the fingerprint's hash name is longer than 16 characters"},
      {m + "a=fingerprint:sha-256 " + std::string(3000, 'A') + "\r\n",
       "line 6: the fingerprint digest has no usable length"},
  };
  for (const auto& c : cases) {
    std::string text = head + c.lines;
    // rfind with position 0 can match only at the start, so this asks whether the case brings its
    // own m= line. Without one, the section is added after the attributes, since a description
    // with no media section would be refused even when its attributes are valid.
    if (c.lines.rfind("m=", 0) != 0) text += m;
    auto r = parse(text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.lines << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.lines;
      // Only the first 80 characters of the input are printed, because one case carries a password
      // of 131072 characters.
      EXPECT_EQ(r.error().message, "the description is not usable SDP: " + c.error) << c.lines.substr(0, 80);
    }
  }
}

TEST(SdpParser, WhatOneDescriptionMakesIsBoundedByItsText) {
  const std::string head = "v=0\n";
  // 256 KiB: one 128 KiB session-level password, then media lines to the end.
  std::string big = head + "a=ice-pwd:" + std::string(131072, 'p') + "\n";
  while (big.size() + 8 <= kMaxDescriptionBytes) big += "m=a 0 b\n";
  auto r = parse(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "the description is not usable SDP: line 2: the ice-pwd is not 22 to 256 ICE characters");

  // The same with a password of the longest allowed length: sections are counted.
  std::string sections = head + "a=ice-pwd:" + std::string(256, 'p') + "\n";
  while (sections.size() + 8 <= kMaxDescriptionBytes) sections += "m=a 0 b\n";
  r = parse(sections);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "the description is not usable SDP: line 19: the description has more than 16 media sections");
  std::string sixteen = head + "a=ice-pwd:" + std::string(256, 'p') + "\n";
  for (size_t i = 0; i < kMaxMediaSections; ++i) sixteen += "m=a 0 b\n";
  r = parse(sixteen);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Every section gets its own view of the session-level password, so the section limit also caps
  // what is handed down: 16 times 256 characters.
  for (const auto& m : r->media) EXPECT_EQ(m.ice_pwd.size(), 256u);

  // 20,000 distinct ssrcs in one section, some named again: one entry each.
  std::string ssrcs = head + "m=video 9 UDP/TLS/RTP/SAVPF 102\n";
  // The numbers run from 10000 to 29999, so each line is 13 bytes and this loop adds 260000 bytes,
  // just under the limit of 262144.
  for (uint32_t i = 0; i < 20000; ++i) ssrcs += "a=ssrc:" + std::to_string(10000 + i) + "\n";
  // Steps of 997 name 21 ssrcs again, from index 0 to 19940. Their cname and msid lines must be
  // merged into the entries that already exist, not appended as new ones.
  for (uint32_t i = 0; i < 20000; i += 997)
    ssrcs += "a=ssrc:" + std::to_string(10000 + i) + " cname:c\na=ssrc:" + std::to_string(10000 + i) + " msid:s t\n";
  // If the text outgrew the limit, parse() would refuse it for its length and say nothing about
  // the ssrcs.
  ASSERT_LE(ssrcs.size(), kMaxDescriptionBytes);
  r = parse(ssrcs);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& list = r->media[0].ssrcs;
  ASSERT_EQ(list.size(), 20000u);
  // Entries stay in the order in which each ssrc was first named, so index i holds 10000 + i even
  // after the later lines.
  for (uint32_t i = 0; i < 20000; ++i) ASSERT_EQ(list[i].ssrc, 10000 + i);
  EXPECT_EQ(list[0], (Ssrc{10000, "c", "s t"}));
  EXPECT_EQ(list[19940], (Ssrc{29940, "c", "s t"}));
  EXPECT_EQ(list[1], (Ssrc{10001, "", ""}));

  // Lists of one section are bounded as well.
  struct Case {
    std::string text;
    std::string error;
  };
  // Unlike feedback and ssrcs, repeats count in these lists: 129 identical formats, 129 identical
  // candidates and 65 extmaps with the same id are each one too many.
  std::string formats = head + "m=video 9 RTP/AVP";
  for (int i = 0; i <= 128; ++i) formats += " 1";
  std::string candidates = head + "m=audio 9 RTP/AVP 0\n";
  for (size_t i = 0; i <= kMaxCandidatesPerSection; ++i) candidates += "a=candidate:1 1 udp 1 127.0.0.1 9 typ host\n";
  std::string extmaps = head + "m=audio 9 RTP/AVP 0\n";
  for (size_t i = 0; i <= kMaxExtmapsPerSection; ++i) extmaps += "a=extmap:1 urn:x\n";
  std::string bundle = head + "a=group:BUNDLE";
  for (int i = 0; i <= 16; ++i) bundle += " " + std::to_string(i);
  const std::vector<Case> cases = {
      {formats + "\n", "line 2: a media line lists more than 128 formats"},
      {candidates, "line 131: a media section has more than 128 candidates"},
      {extmaps, "line 67: a media section has more than 64 extmaps"},
      {bundle + "\n", "line 2: a group names more than 16 mids"},
      {head + "m=audio 9 RTP/AVP 0\na=candidate:1 1 udp 1 127.0.0.1 9 typ host " + std::string(500, 'x') + "\n",
       "line 3: a candidate is longer than 512 characters"},
      {head + "m=audio 9 RTP/AVP 0\na=rtcp-fb:0 " + std::string(33, 'n') + "\n",
       "line 3: an rtcp-fb type or parameter is longer than 32 characters"},
  };
  for (const auto& c : cases) {
    auto refused = parse(c.text);
    ASSERT_FALSE(refused.ok()) << c.error;
    EXPECT_EQ(refused.error().message, "the description is not usable SDP: " + c.error);
  }
}

TEST(SdpParser, EveryTruncationOfAValidTextIsSafe) {
  // Every prefix either parses or is refused with a sentence; none reads past its end
  // (the sanitizer build checks the reads).
  const std::string full = write(sample());
  // Runs from the empty prefix to the full text inclusive, so cuts fall inside numbers, between
  // '\r' and '\n', and in the middle of attribute names.
  for (size_t n = 0; n <= full.size(); ++n) {
    // The copy gives each prefix its own storage, so a read beyond its end cannot quietly pick up
    // the rest of the full description.
    std::string cut = full.substr(0, n);
    auto r = parse(std::string_view(cut.data(), cut.size()));
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

// A section with port 0 is reported as rejected but is still parsed and kept, so its place in the
// media list and its mid remain available.
TEST(SdpParser, AcceptsBareNewlinesAndRejectedSections) {
  auto r = parse("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 0 UDP/TLS/RTP/SAVPF 0\na=mid:0\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->media[0].rejected());
  ASSERT_NE(r->find_media("0"), nullptr);
  // An unknown mid gives a null pointer, which callers of find_media() must check before use.
  EXPECT_EQ(r->find_media("1"), nullptr);
}

// Checks candidate_value() and parse_candidate() against each other without a surrounding
// description. The IPv6 address shows that colons inside the value survive, and the extra text
// must come back with its inner space.
TEST(SdpCandidate, ValueRoundTrip) {
  Candidate c{"abc", 1, "udp", 100, "::1", 5000, "host", "generation 0"};
  auto back = parse_candidate(candidate_value(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

}  // namespace
