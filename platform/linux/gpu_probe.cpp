// What the graphics layer's Linux backend sees: the CPU as the one hardware
// adapter, and the X server's monitors as its outputs.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/gpu.h"
#include "platform/linux/gpu_internal.h"

// Xlib last: it defines Status, Bool and friends as macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace platform::gpu {

namespace {

// Builds the machine description that the graphics layer works from. CPU name, vendor and memory
// come from /proc, and the adapter id is a hash of the kernel's boot id. If an X display opens,
// its monitors become the adapter's outputs and RandR supplies the current mode. Without a display
// the adapter is still reported, with no outputs and no mode.
std::u16string widen_ascii(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (unsigned char c : s) out.push_back(c < 0x80 ? char16_t(c) : u'?');
  return out;
}

std::string trim(std::string s) {
  // The parameter is unsigned char because isspace is undefined for negative char values.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

struct CpuFacts {
  std::string model;
  std::string vendor;
};

CpuFacts read_cpu() {
  CpuFacts f;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    // The file repeats these keys for each processor; the first non-empty value of each is kept,
    // and reading stops once both are known.
    if (key == "model name" && f.model.empty()) f.model = value;
    if (key == "vendor_id" && f.vendor.empty()) f.vendor = value;
    if (!f.model.empty() && !f.vendor.empty()) break;
  }
  return f;
}

// The engine knows graphics vendors by PCI id; the CPU is counted as its maker's.
uint32_t vendor_for(const std::string& cpu_vendor) {
  if (cpu_vendor == "GenuineIntel") return 0x8086;
  if (cpu_vendor == "AuthenticAMD") return 0x1002;
  return 0;
}

uint64_t mem_total_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kb;
      // The figure is in units of 1024 bytes, so 16384 becomes 16777216. Without a MemTotal entry
      // the result is 0.
      return kb * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

// A locally unique id that stays the same until the machine restarts.
Luid boot_luid() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  uint32_t h = 2166136261u;
  for (unsigned char c : id) h = (h ^ c) * 16777619u;
  // Zero is replaced by 1, so the low half of the id is never 0.
  return Luid{h == 0 ? 1u : h, 0};
}

// Owns one X connection. The pointer stays null when DISPLAY is unset, empty or cannot be opened,
// so check it before use.
struct XDisplay {
  Display* d = nullptr;
  XDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (name && *name) d = XOpenDisplay(name);
  }
  ~XDisplay() {
    if (d) XCloseDisplay(d);
  }
};

struct MonitorFacts {
  std::string name;
  Rect rect;
  bool primary = false;
};

// The monitors in the order the windows layer numbers them: the X server's
// monitor list with the primary first, or the whole screen when the server
// lists none.
std::vector<MonitorFacts> read_monitors(Display* d) {
  std::vector<MonitorFacts> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  Window root = DefaultRootWindow(d);
  // The monitor list needs RandR 1.5. An older server leaves the list empty and falls through to
  // the whole-screen entry below.
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; mons && i < n; ++i) {
      MonitorFacts m;
      // Position plus size gives exclusive edges: a 1600 wide monitor at x 1920 spans 1920 to
      // 3520.
      m.rect = Rect{mons[i].x, mons[i].y, mons[i].x + mons[i].width, mons[i].y + mons[i].height};
      m.primary = mons[i].primary != 0;
      if (mons[i].name != None) {
        if (char* nm = XGetAtomName(d, mons[i].name)) {
          m.name = nm;
          XFree(nm);
        }
      }
      out.push_back(m);
    }
    if (mons) XRRFreeMonitors(mons);
  }
  if (out.empty()) {
    int s = DefaultScreen(d);
    out.push_back(MonitorFacts{"screen", Rect{0, 0, DisplayWidth(d, s), DisplayHeight(d, s)}, true});
  }
  // A stable sort moves the primary to the front and leaves the rest in server order, so A, B
  // (primary), C becomes B, A, C. The probe numbers outputs by this order.
  std::stable_sort(out.begin(), out.end(),
                   [](const MonitorFacts& a, const MonitorFacts& b) { return a.primary && !b.primary; });
  return out;
}

}  // namespace

// The primary output's current mode, with its refresh rate in whole hertz.
std::optional<DisplayMode> detail::read_primary_mode(Display* d) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (!res) return std::nullopt;
  std::optional<DisplayMode> mode;
  RROutput primary = XRRGetOutputPrimary(d, root);
  RRCrtc crtc = 0;
  for (int i = 0; i < res->noutput && !crtc; ++i) {
    // With a primary set, other outputs are passed over; with none, the first connected output
    // that has a CRTC is taken.
    if (primary && res->outputs[i] != primary) continue;
    if (XRROutputInfo* oi = XRRGetOutputInfo(d, res, res->outputs[i])) {
      if (oi->connection == RR_Connected && oi->crtc) crtc = oi->crtc;
      XRRFreeOutputInfo(oi);
    }
  }
  // No suitable output was found, so the first CRTC stands in.
  if (!crtc && res->ncrtc > 0) crtc = res->crtcs[0];
  if (crtc) {
    if (XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, crtc)) {
      for (int m = 0; m < res->nmode; ++m) {
        const XRRModeInfo& mi = res->modes[m];
        if (mi.id != ci->mode) continue;
        DisplayMode dm;
        dm.width = ci->width;
        dm.height = ci->height;
        // Refresh is the dot clock over the dots in a full frame, blanking included: 148500000 /
        // (2200 * 1125) is 60. Doublescan sends each line twice and interlace half the lines per
        // field, hence the adjustments. A zero total gives 0 rather than a division by zero.
        double dots = double(mi.hTotal) * double(mi.vTotal);
        if (mi.modeFlags & RR_DoubleScan) dots *= 2;
        if (mi.modeFlags & RR_Interlace) dots /= 2;
        dm.frequency = dots > 0 ? static_cast<uint32_t>(std::lround(double(mi.dotClock) / dots)) : 0;
        mode = dm;
      }
      XRRFreeCrtcInfo(ci);
    }
  }
  XRRFreeScreenResources(res);
  // No CRTC or matching mode: report the screen's size with 0 for an unknown rate.
  if (!mode) {
    int s = DefaultScreen(d);
    mode = DisplayMode{uint32_t(DisplayWidth(d, s)), uint32_t(DisplayHeight(d, s)), 0};
  }
  return mode;
}

Machine probe_linux_machine() {
  Machine m;
  CpuFacts cpu = read_cpu();
  AdapterSpec a;
  a.description = widen_ascii((cpu.model.empty() ? std::string("CPU") : cpu.model) + " (CPU)");
  a.vendor_id = vendor_for(cpu.vendor);
  a.dedicated_video_memory = 0;
  a.shared_system_memory = mem_total_bytes() / 2;
  a.luid = boot_luid();
  XDisplay x;
  if (x.d) {
    auto monitors = read_monitors(x.d);
    for (size_t i = 0; i < monitors.size(); ++i) {
      OutputSpec o;
      o.device_name = widen_ascii(monitors[i].name);
      o.desktop = monitors[i].rect;
      // Monitor handles count from 1, so the primary is 1 and 0 is not given out.
      o.monitor = static_cast<MonitorHandle>(i + 1);
      a.outputs.push_back(o);
    }
    m.display = detail::read_primary_mode(x.d);
  }
  m.adapters.push_back(std::move(a));
  return m;
}

// The system is created on first use and never destroyed, so it can still be used while other
// static objects are torn down. The null second argument leaves it without a call hook.
System& system() {
  static System* s = new System(probe_linux_machine, nullptr);
  return *s;
}

}  // namespace platform::gpu
