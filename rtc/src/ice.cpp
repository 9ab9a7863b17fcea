/*
 * Runs a libnice agent, with one stream of one component, on a GLib main loop that has a thread of
 * its own, and wraps it for callers on other threads. Setup calls such as create(), gather() and
 * set_remote() pass a job to that thread through on_context() and wait for its answer; state
 * changes and received datagrams come back through the C callbacks into IceCallbacks. Sends and
 * queries skip the hop: they use the agent directly while holding agent_mutex_ shared, and close()
 * takes that mutex exclusively before it releases the agent.
 */
#include "rtc/ice.h"

#include <agent.h>
#include <gio/gio.h>
#include <glib.h>
#include <netinet/in.h>

#include <future>
#include <shared_mutex>

#include "base/text.h"
#include "rtc/src/datagram_batch.h"

namespace rtc {

const char* ice_state_name(IceState s) {
  switch (s) {
    case IceState::new_:
      return "new";
    case IceState::gathering:
      return "gathering";
    case IceState::checking:
      return "checking";
    case IceState::connected:
      return "connected";
    case IceState::disconnected:
      return "disconnected";
    case IceState::failed:
      return "failed";
    case IceState::closed:
      return "closed";
  }
  // Reached by a value that no case above names. The switch has no default label, so compilers can
  // warn when a new state is missing here.
  return "new";
}

// Shared with the C callbacks, which get a pointer to it as their user data. Its address must
// therefore stay fixed while they are connected, which holding it by unique_ptr ensures. The agent
// pointer turns null again in close(), and senders test it under agent_mutex_.
struct IceAgent::Glue {
  IceAgent* owner = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  // Set at the first connected state and never cleared. It tells a first connectivity check from a
  // lost connection: CONNECTING means checking while this is false and disconnected once it is
  // true.
  bool ever_connected = false;
  std::vector<guint> sources;
};

namespace {

constexpr guint kComponent = 1;

// Gives the words that SDP candidate lines use after "typ", so the result can go into an
// sdp::Candidate as it is.
std::string type_name(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "host";
}

// The text holds no port; callers read that separately with nice_address_get_port().
std::string address_text(const NiceAddress& a) {
  gchar buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  return buf;
}

}  // namespace

// Friends of the agent's private parts, reached from the C callbacks.
struct IceAgentAccess {
  static const IceCallbacks& callbacks(IceAgent* a) { return a->callbacks_; }
  static void set_state(IceAgent* a, IceState s) { a->set_state(s); }
  static void gathering_done(IceAgent* a) { a->gathering_done_.store(true); }
  static bool closed(IceAgent* a) { return a->closed_.load(); }
};

// Hands one datagram to on_data on the calling thread, or drops it once closed_ is set. The span
// points into the receiver's buffer, so a callback that wants the bytes later must copy them.
void ice_deliver(IceAgent::Glue* glue, std::span<const uint8_t> bytes) {
  if (IceAgentAccess::closed(glue->owner)) return;
  const auto& cb = IceAgentAccess::callbacks(glue->owner);
  if (cb.on_data) cb.on_data(bytes);
}

namespace {

void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* glue = static_cast<IceAgent::Glue*>(data);
  if (!glue->owner) return;
  ice_deliver(glue, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), len));
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* glue = static_cast<IceAgent::Glue*>(data);
  if (IceAgentAccess::closed(glue->owner)) return;
  // The flag goes up before the callback runs, so code called from on_gathering_done already finds
  // gathering marked as done.
  IceAgentAccess::gathering_done(glue->owner);
  const auto& cb = IceAgentAccess::callbacks(glue->owner);
  if (cb.on_gathering_done) cb.on_gathering_done();
}

// Maps libnice's component states to IceState. CONNECTED and READY both become connected, and
// since set_state() reports only changes, READY right after CONNECTED gives no second callback.
// States without a case here, such as GATHERING, leave the state alone.
void on_component_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* glue = static_cast<IceAgent::Glue*>(data);
  if (IceAgentAccess::closed(glue->owner)) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      IceAgentAccess::set_state(glue->owner, glue->ever_connected ? IceState::disconnected : IceState::checking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      glue->ever_connected = true;
      IceAgentAccess::set_state(glue->owner, IceState::connected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      IceAgentAccess::set_state(glue->owner, IceState::failed);
      break;
    case NICE_COMPONENT_STATE_DISCONNECTED:
      // Before the first connection there is nothing to lose, so such a disconnect is not
      // reported.
      if (glue->ever_connected) IceAgentAccess::set_state(glue->owner, IceState::disconnected);
      break;
    default:
      break;
  }
}

// Runs a function on the GLib thread and waits for it.
template <class F>
auto on_context(GMainContext* ctx, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  // The job can live in this stack frame because future.get() returns only once the promise is
  // set, and the callback does not touch the job after that.
  struct Job {
    F fn;
    std::promise<R> done;
  } job{std::move(fn), {}};
  auto future = job.done.get_future();
  // On the thread that owns the context GLib calls the function at once, so a nested call does not
  // wait for itself. From another thread it is queued on the context and needs a running loop, or
  // future.get() would wait forever.
  g_main_context_invoke(
      ctx,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if constexpr (std::is_void_v<R>) {
          j->fn();
          j->done.set_value();
        } else {
          j->done.set_value(j->fn());
        }
        return G_SOURCE_REMOVE;
      },
      &job);
  return future.get();
}

}  // namespace

void IceAgent::set_state(IceState s) {
  // The exchange gives the old value and stores the new one in one step, so of two threads that
  // report the same state only one sees a change and runs the callback.
  IceState old = state_.exchange(s);
  if (old != s && callbacks_.on_state) callbacks_.on_state(s);
}

base::Result<std::unique_ptr<IceAgent>> IceAgent::create(IceConfig config, IceCallbacks callbacks) {
  if (config.local_addresses.empty()) return base::Error("ice: there is no local address to offer");
  std::unique_ptr<IceAgent> a(new IceAgent());
  a->callbacks_ = std::move(callbacks);
  a->glue_ = std::make_unique<Glue>();
  Glue* glue = a->glue_.get();
  glue->owner = a.get();
  glue->context = g_main_context_new();
  glue->loop = g_main_loop_new(glue->context, FALSE);

  // The loop has to run before the first on_context() below, which waits for this thread to take
  // its job.
  auto thread = base::spawn("rtc-ice", 0, [glue] {
    g_main_context_push_thread_default(glue->context);
    g_main_loop_run(glue->loop);
    g_main_context_pop_thread_default(glue->context);
  });
  if (!thread) {
    g_main_loop_unref(glue->loop);
    g_main_context_unref(glue->context);
    // With a null context, the close() that the destructor calls returns early instead of using
    // the objects released here.
    glue->loop = nullptr;
    glue->context = nullptr;
    return base::Error("ice: could not start the agent's thread: " + thread.error().message);
  }
  a->thread_ = std::move(thread).value();

  // The job returns an error text, and an empty one means success. All agent setup happens on the
  // loop's thread, so no callback can run there halfway through it.
  std::string error = on_context(glue->context, [&]() -> std::string {
    // No consent freshness and binding indications as keepalives: see ice.h.
    glue->agent = nice_agent_new_full(glue->context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
    if (!glue->agent) return "ice: could not create the agent";
    g_object_set(glue->agent, "controlling-mode", config.controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp", FALSE,
                 "ice-udp", TRUE, "keepalive-conncheck", FALSE, nullptr);
    // Naming the addresses stops libnice from gathering on every interface it finds by itself.
    // They must be added before gathering starts, and one that does not parse as a numeric address
    // fails the whole create().
    for (const auto& addr : config.local_addresses) {
      NiceAddress na;
      nice_address_init(&na);
      if (!nice_address_set_from_string(&na, addr.c_str())) return "ice: not a numeric address: " + addr;
      nice_agent_add_local_address(glue->agent, &na);
    }
    glue->stream = nice_agent_add_stream(glue->agent, 1);
    if (glue->stream == 0) return "ice: could not add a stream";
    // Both signals and the receive callback are connected before create() returns, and so before
    // gather() can cause the first event.
    g_signal_connect(glue->agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), glue);
    g_signal_connect(glue->agent, "component-state-changed", G_CALLBACK(on_component_state), glue);
    nice_agent_attach_recv(glue->agent, glue->stream, kComponent, glue->context, on_recv, glue);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(glue->agent, glue->stream, &ufrag, &pwd)) return "ice: no local credentials";
    glue->owner->ufrag_ = ufrag;
    glue->owner->pwd_ = pwd;
    g_free(ufrag);
    g_free(pwd);
    return {};
  });
  if (!error.empty()) {
    // Part of the setup may be done by now. close() copes with a null agent and also stops the
    // thread.
    a->close();
    return base::Error(error);
  }
  return a;
}

IceAgent::~IceAgent() { close(); }

base::Status IceAgent::gather() {
  if (closed_) return base::Error("ice: the agent is closed");
  Glue* glue = glue_.get();
  bool ok =
      on_context(glue->context, [glue] { return nice_agent_gather_candidates(glue->agent, glue->stream) != FALSE; });
  if (!ok) return base::Error("ice: gathering could not start");
  IceState expected = IceState::new_;
  // Moves on only from new_, so a state that the callbacks or set_remote() have set meanwhile is
  // not overwritten. on_state is not called for this step.
  state_.compare_exchange_strong(expected, IceState::gathering);
  return {};
}

void IceAgent::set_controlling(bool controlling) {
  if (closed_) return;
  Glue* glue = glue_.get();
  on_context(glue->context, [glue, controlling] {
    g_object_set(glue->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
  });
}

std::vector<sdp::Candidate> IceAgent::local_candidates() const {
  std::vector<sdp::Candidate> out;
  if (closed_) return out;
  std::shared_lock<std::shared_mutex> lock(agent_mutex_);
  if (!glue_ || !glue_->agent) return out;
  // libnice returns a list of copies that belongs to the caller, hence the full free at the end.
  // TCP candidates are left out of the result.
  GSList* list = nice_agent_get_local_candidates(glue_->agent, glue_->stream, kComponent);
  for (GSList* it = list; it; it = it->next) {
    auto* c = static_cast<NiceCandidate*>(it->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    sdp::Candidate s;
    s.foundation = c->foundation;
    s.component = static_cast<int>(c->component_id);
    s.transport = "udp";
    s.priority = c->priority;
    s.address = address_text(c->addr);
    s.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
    s.type = type_name(c->type);
    out.push_back(std::move(s));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

// Can be called again as more candidates arrive. The first call sets the credentials and adds its
// candidates, later ones with the same ufrag only add candidates, and a different ufrag is an
// error.
base::Status IceAgent::set_remote(const std::string& ufrag, const std::string& pwd,
                                  const std::vector<sdp::Candidate>& candidates) {
  if (closed_) return base::Error("ice: the agent is closed");
  if (ufrag.empty() || pwd.empty()) return base::Error("ice: the peer gave no ICE credentials");
  Glue* glue = glue_.get();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!remote_ufrag_.empty() && remote_ufrag_ != ufrag)
    return base::Error("ice: the peer changed its ICE credentials, and ICE restarts are not supported");
  bool first = remote_ufrag_.empty();
  std::string error = on_context(glue->context, [&]() -> std::string {
    if (first && !nice_agent_set_remote_credentials(glue->agent, glue->stream, ufrag.c_str(), pwd.c_str()))
      return "ice: the peer's ICE credentials were refused";
    GSList* list = nullptr;
    for (const auto& c : candidates) {
      // Candidates for another component or a transport other than UDP are passed over without an
      // error, so a mixed list from the peer still works.
      if (c.component != static_cast<int>(kComponent)) continue;
      if (base::to_lower_ascii(c.transport) != "udp") continue;
      std::string line = "a=candidate:" + sdp::candidate_value(c);
      NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(glue->agent, glue->stream, line.c_str());
      if (nc) list = g_slist_append(list, nc);  // names (.local) and other unreadable ones are skipped
    }
    if (list) nice_agent_set_remote_candidates(glue->agent, glue->stream, kComponent, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return {};
  });
  if (!error.empty()) return base::Error(error);
  // Stored only after success, so when the credentials are refused the next call counts as the
  // first again.
  remote_ufrag_ = ufrag;
  IceState s = state_.load();
  // The agent may already have connected while the job ran; only the two early states move to
  // checking here.
  if (first && (s == IceState::new_ || s == IceState::gathering)) set_state(IceState::checking);
  return {};
}

bool IceAgent::send(std::span<const uint8_t> datagram) {
  // closed_ is checked before the lock: close() sets it and then waits for the
  // agent's thread once before it takes the lock, so that thread never blocks here.
  if (closed_ || sending_stopped_) return false;
  std::shared_lock<std::shared_mutex> lock(agent_mutex_);
  if (!glue_ || !glue_->agent) return false;
  gint r = nice_agent_send(glue_->agent, glue_->stream, kComponent, static_cast<guint>(datagram.size()),
                           reinterpret_cast<const gchar*>(datagram.data()));
  // True only when libnice took the whole datagram; an error comes back as a negative number and
  // so compares unequal.
  return r == static_cast<gint>(datagram.size());
}

namespace {

// The selected pair's own UDP socket and the peer's address, when the pair is one
// whose datagrams go straight on the wire (not relayed, not TCP).
struct DirectPath {
  int fd = -1;
  sockaddr_storage to{};
  socklen_t to_len = 0;
};

// Must be called with agent_mutex_ held, and the result used under the same lock, because fd is
// borrowed from the agent's socket and not owned. Nothing is returned while no pair is selected.
std::optional<DirectPath> direct_path(NiceAgent* agent, guint stream) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent, stream, kComponent, &local, &remote) || !local || !remote)
    return std::nullopt;
  // Only a relayed local candidate rules out the direct path, since its datagrams need wrapping
  // for the relay server. A relayed remote candidate is just another address to send to.
  if (local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP)
    return std::nullopt;
  // Null for a relayed pair; the agent keeps its own reference, and the socket stays
  // open while the agent's stream does (close() removes it only once no send holds
  // the agent).
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, kComponent);
  if (!socket) return std::nullopt;
  DirectPath path;
  if (g_socket_get_socket_type(socket) == G_SOCKET_TYPE_DATAGRAM && !g_socket_is_closed(socket))
    path.fd = g_socket_get_fd(socket);
  g_object_unref(socket);
  if (path.fd < 0) return std::nullopt;
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&path.to));
  if (path.to.ss_family == AF_INET) {
    // The address length has to match the family, not the larger sockaddr_storage around it.
    path.to_len = sizeof(sockaddr_in);
  } else if (path.to.ss_family == AF_INET6) {
    path.to_len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return path;
}

bool agent_send(NiceAgent* agent, guint stream, std::span<const uint8_t> datagram) {
  gint r = nice_agent_send(agent, stream, kComponent, static_cast<guint>(datagram.size()),
                           reinterpret_cast<const gchar*>(datagram.data()));
  return r == static_cast<gint>(datagram.size());
}

}  // namespace

// Returns how many datagrams went out, counted from the front, so the caller can go on from that
// index. With 10 datagrams, if the first goes through libnice and the batch call then sends 6, the
// result is 7.
size_t IceAgent::send_batch(std::span<const std::span<const uint8_t>> datagrams, std::chrono::milliseconds wait) {
  if (datagrams.empty() || closed_ || sending_stopped_) return 0;
  std::shared_lock<std::shared_mutex> lock(agent_mutex_);
  if (!glue_ || !glue_->agent) return 0;
  NiceAgent* agent = glue_->agent;
  const guint stream = glue_->stream;
  // One deadline covers the whole call: with a wait of 20 ms, 5 ms spent on the first datagram
  // leave 15 ms for the rest.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto path = direct_path(agent, stream);
  // The first through libnice, which refuses it without a selected pair.
  if (!agent_send(agent, stream, datagrams[0])) {
    // A full send buffer: wait for room once, then try again.
    if (!path || !wait_writable(path->fd, deadline) || !agent_send(agent, stream, datagrams[0])) return 0;
  }
  auto rest = datagrams.subspan(1);
  if (rest.empty()) return 1;
  if (path) {
    auto r = send_datagram_batch(path->fd, reinterpret_cast<const sockaddr*>(&path->to), path->to_len, rest, deadline);
    return 1 + r.sent;
  }
  size_t sent = 1;
  // Without a direct path each datagram goes through libnice, and the first refusal ends the batch
  // without waiting, so that the count still describes an unbroken run.
  for (auto d : rest) {
    if (!agent_send(agent, stream, d)) break;
    ++sent;
  }
  return sent;
}

std::optional<std::string> IceAgent::selected_pair() const {
  if (closed_) return std::nullopt;
  std::shared_lock<std::shared_mutex> lock(agent_mutex_);
  if (!glue_ || !glue_->agent) return std::nullopt;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(glue_->agent, glue_->stream, kComponent, &local, &remote)) return std::nullopt;
  std::string out = address_text(local->addr) + ":" + std::to_string(nice_address_get_port(&local->addr)) + " -> " +
                    address_text(remote->addr) + ":" + std::to_string(nice_address_get_port(&remote->addr));
  return out;
}

// Runs fn on the agent's thread about every ms milliseconds until it returns false. On a closed
// agent fn is discarded without being called.
void IceAgent::every(unsigned ms, std::function<bool()> fn) {
  if (closed_ || !glue_) return;
  auto* holder = new std::function<bool()>(std::move(fn));
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      holder, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  // The context takes its own reference, so the one from creation is dropped next. From then on
  // the source owns the holder, and its destroy callback frees it when the source goes away.
  g_source_attach(source, glue_->context);
  g_source_unref(source);
}

void IceAgent::close() {
  // Only the first call does the work, so the destructor can call close() after an explicit one.
  if (closed_.exchange(true)) return;
  if (!glue_ || !glue_->context) return;
  Glue* glue = glue_.get();
  if (thread_.valid()) {
    // Running this on the loop's thread also waits for a callback already in progress there, and
    // afterwards neither data nor signals reach glue.
    on_context(glue->context, [glue] {
      if (glue->agent) {
        nice_agent_attach_recv(glue->agent, glue->stream, kComponent, glue->context, nullptr, nullptr);
        g_signal_handlers_disconnect_by_data(glue->agent, glue);
      }
    });
    {
      // Senders on other threads hold the agent shared; wait for them.
      std::unique_lock<std::shared_mutex> lock(agent_mutex_);
      on_context(glue->context, [glue] {
        if (glue->agent) {
          nice_agent_remove_stream(glue->agent, glue->stream);
          g_object_unref(glue->agent);
          // Cleared under the exclusive lock, so a sender that passed the closed_ test earlier and
          // gets the lock afterwards finds null and gives up.
          glue->agent = nullptr;
        }
        g_main_loop_quit(glue->loop);
      });
    }
    thread_.join();
  }
  // Drop timers and whatever else is still attached.
  while (g_main_context_pending(glue->context)) g_main_context_iteration(glue->context, FALSE);
  g_main_loop_unref(glue->loop);
  g_main_context_unref(glue->context);
  glue->loop = nullptr;
  glue->context = nullptr;
  // Stored directly and not through set_state(), so closing does not call on_state.
  state_.store(IceState::closed);
}

}  // namespace rtc
