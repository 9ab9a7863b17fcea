// Capture devices on Linux: the V4L2 nodes under /dev that capture video.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/replaceable.h"
#include "platform/mf_devices.h"
#include "platform/mf_reader.h"

namespace platform::mf {

namespace fs = std::filesystem;

// Setting a key again replaces its value.
Hr Attributes::set_string(DeviceAttribute key, std::string value) {
  values_[key] = std::move(value);
  return Hr();
}

// Looks the key up without adding it, so a failed read leaves the attributes as they were. The
// value that comes with the error is an empty string.
Outcome<std::string> Attributes::get_string(DeviceAttribute key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {Hr(MF_E_ATTRIBUTENOTFOUND, "The requested attribute was not found."), {}};
  return {Hr(), it->second};
}

namespace {

// Puts the errno in the low 16 bits of a Win32-style failure code: ENOENT, which is 2, becomes
// 0x80070002.
HRESULT from_errno(int e) { return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu)); }

// The number of a node named videoN, or -1.
int video_number(const std::string& name) {
  // The name must go on after "video", so a bare "video" is no node.
  if (name.rfind("video", 0) != 0 || name.size() == 5) return -1;
  int n = 0;
  for (size_t i = 5; i < name.size(); ++i) {
    // The bound is tested before each digit is added, so `n` stays near a million at most and
    // cannot overflow. "video10" gives 10 and "video1a" gives -1.
    if (name[i] < '0' || name[i] > '9' || n > 100000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

class V4l2DeviceSystem final : public DeviceSystem {
 public:
  explicit V4l2DeviceSystem(std::string folder) : folder_(std::move(folder)) {}

  Outcome<std::shared_ptr<Attributes>> create_attributes(uint32_t) override {
    return {Hr(), std::make_shared<Attributes>()};
  }

  Outcome<std::vector<std::shared_ptr<Activate>>> enum_device_sources(const Attributes& a) override {
    auto type = a.get_string(DeviceAttribute::SourceType);
    if (!type.ok()) return {Hr(E_INVALIDARG, "The parameter is incorrect."), {}};
    std::vector<std::shared_ptr<Activate>> out;
    // A missing source type is an error, but a type other than video capture is a valid question
    // with an empty answer.
    if (type.value != kSourceTypeVideoCapture) return {Hr(), out};

    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    if (ec) return {Hr(from_errno(ec.value()), "could not read " + folder_ + ": " + ec.message()), {}};
    std::vector<std::pair<int, std::string>> nodes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A failure part way through the folder ends the walk and keeps the nodes found so far.
      if (ec) break;
      int n = video_number(it->path().filename().string());
      if (n >= 0) nodes.emplace_back(n, it->path().string());
    }
    // Sorted by number, so video2 comes before video10, which name order would reverse.
    std::sort(nodes.begin(), nodes.end());
    auto links = stable_links();
    for (const auto& [n, path] : nodes) {
      int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;  // not ours to use
      v4l2_capability cap{};
      // The answer is kept so that the node is closed before any of the checks can skip it.
      int rc = ioctl(fd, VIDIOC_QUERYCAP, &cap);
      ::close(fd);
      if (rc != 0) continue;
      // `capabilities` describes the whole device and `device_caps` just this node. A camera's
      // metadata node can belong to a device that captures video without capturing any itself.
      uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
      // The card name is a fixed-size array, so the length is bounded in case no terminator is
      // found.
      std::string name(reinterpret_cast<const char*>(cap.card),
                       strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
      std::string link = path;
      // `stable_links` keys its map by resolved path, so the node is resolved the same way. A node
      // without a link keeps its own path.
      fs::path canonical = fs::weakly_canonical(path, ec);
      if (auto l = links.find(canonical.string()); l != links.end()) link = l->second;
      out.push_back(v4l2_activate(path, name, link));
    }
    return {Hr(), std::move(out)};
  }

 private:
  // /dev/v4l/by-id names a device the same way across reboots and ports; the
  // first such name (in name order) of each node.
  std::map<std::string, std::string> stable_links() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    fs::path dir = fs::path(folder_) / "v4l" / "by-id";
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(it->path());
    // `emplace` below does not overwrite, so this order decides which of several links to one node
    // is kept.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      fs::path target = fs::weakly_canonical(e, ec);
      if (!ec) out.emplace(target.string(), e.string());
    }
    return out;
  }

  std::string folder_;
};

base::Replaceable<DeviceSystemFactory> g_factory;

}  // namespace

std::unique_ptr<DeviceSystem> open_v4l2_devices(const std::string& dev_folder) {
  return std::make_unique<V4l2DeviceSystem>(dev_folder);
}

void set_device_system_factory(DeviceSystemFactory factory) { (void)g_factory.replace(std::move(factory)); }

std::unique_ptr<DeviceSystem> make_device_system() {
  // An installed factory takes the place of V4L2 for every system made afterwards; an empty one
  // brings V4L2 back.
  if (DeviceSystemFactory f = g_factory.get()) return f();
  return open_v4l2_devices();
}

}  // namespace platform::mf
