// The capture layer on PulseAudio (PipeWire serves the same protocol). Device queries and the
// microphone run a connection on its own threaded main loop (a stream's callbacks arrive on that
// loop's thread); the loopback drives its connection's loop from its capture thread.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "audio/capture_backend.hpp"

namespace qv {
namespace {

// Put in front of PulseAudio's own error text, so a caller gets this fixed prefix followed by the
// string for the context's last error.
constexpr const char* kBackendError = "A backend-specific error has occurred: ";
// Used both as an immediate error, when a source can't be found by name or open() meets
// PA_ERR_NOENTITY, and as the message to the error callback when a running microphone stream ends.
constexpr const char* kDeviceGone = "The requested device is no longer available. For example, it has been unplugged.";

// PulseAudio counts time in microseconds, so a 20 ms fragment becomes 20000 here before
// pa_usec_to_bytes turns it into a buffer size.
pa_usec_t fragment_micros(std::chrono::milliseconds fragment) {
  return static_cast<pa_usec_t>(std::chrono::microseconds(fragment).count());
}

// A connected context on its own threaded main loop.
class PulseConnection {
 public:
  // Tells a failure to set up the local loop or context object from a failure to reach the server.
  // open_local_loopback picks its message by this stage, while connect_or_backend_error uses only
  // the text.
  enum class Failure { Loop, Context };
  struct Error {
    Failure stage;
    std::string text;
  };

  // Builds the connection step by step inside a unique_ptr, so an early return lets the destructor
  // undo exactly what exists so far. The object needs a fixed address because the state callback
  // holds a raw pointer to it.
  static std::expected<std::unique_ptr<PulseConnection>, Error> connect() {
    auto c = std::unique_ptr<PulseConnection>(new PulseConnection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(Error{Failure::Loop, "could not create the audio main loop"});
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Quorvane");
    if (!c->context_) return std::unexpected(Error{Failure::Loop, "could not create the audio context"});
    pa_context_set_state_callback(c->context_, &PulseConnection::on_state, c.get());
    // The connection starts before the loop thread does; the handshake only progresses once that
    // thread runs. NOAUTOSPAWN makes the call fail or end in a bad state instead of launching a
    // server when none is running.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(Error{Failure::Context, pa_strerror(pa_context_errno(c->context_))});
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return std::unexpected(Error{Failure::Loop, "could not start the audio main loop"});
    }
    // Set only after the thread really runs, because the destructor uses it to decide whether
    // there is a thread to lock against and stop.
    c->started_ = true;
    pa_threaded_mainloop_lock(c->loop_);
    // The state is read before each wait, so a context that became ready between the start of the
    // thread and the taking of the lock is noticed without needing a further signal. Both the
    // check and the wait happen with the lock held, so no change slips in between them.
    for (;;) {
      auto state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        // The text is copied and the lock released before returning, since returning destroys the
        // connection, and its destructor joins the loop thread, which can't finish while this
        // thread still holds the lock.
        std::string e = pa_strerror(pa_context_errno(c->context_));
        pa_threaded_mainloop_unlock(c->loop_);
        return std::unexpected(Error{Failure::Context, e});
      }
      pa_threaded_mainloop_wait(c->loop_);
    }
    pa_threaded_mainloop_unlock(c->loop_);
    return c;
  }

  // Tears down in a fixed order: context calls under the lock, then unlock, stop, free. Stopping
  // joins the loop thread, which needs the lock to leave its loop, so stopping while holding it
  // would hang. This must not run on the loop thread itself, and streams made on the context have
  // to be released earlier.
  ~PulseConnection() {
    if (loop_ && started_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
      // Removing the callback first keeps the disconnect from calling back into an object that is
      // being destroyed.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ && started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // Waits (with the loop locked) for an operation to finish.
  void wait(pa_operation* op) {
    // A null operation counts as finished, so callers that need to know whether the request was
    // issued check the pointer themselves. Otherwise the loop tolerates unrelated signals by
    // rereading the operation's state, and a context failure also wakes it through on_state, by
    // which time the operation is cancelled.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // Holds the loop lock for a scope. The lock keeps the loop thread from running callbacks, except
  // while pa_threaded_mainloop_wait gives it up, and it may not be taken from a callback on the
  // loop thread.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseConnection() = default;
  // Runs on the loop thread for each context state change and wakes whoever waits in connect() or
  // wait(). It passes no decision on: the woken thread reads the state again itself.
  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

struct SourceDescription {
  std::string name;
  std::string description;
  bool monitor = false;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  bool found = false;
};

// Lives on the stack of list_sources or find_source and is filled from the loop thread. That is
// sound because both wait for the operation to end before the query goes out of scope.
struct SourceQuery {
  PulseConnection* connection;
  std::vector<SourceDescription> sources;
};

// Called once per source with eol 0, then once more with a nonzero eol and no source; a negative
// eol means the request failed. Only that last call signals, so the waiting thread wakes when the
// list is complete, and a name that doesn't exist simply leaves the list empty.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* query = static_cast<SourceQuery*>(user);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(query->connection->loop(), 0);
    return;
  }
  SourceDescription d;
  d.name = info->name ? info->name : "";
  // The description is what the user sees, so it falls back to the name instead of staying empty.
  // The name remains the key for later lookups.
  d.description = info->description ? info->description : d.name;
  // A monitor source records what a sink plays. One that belongs to no sink has PA_INVALID_INDEX
  // here and is a real input.
  d.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  d.channels = info->sample_spec.channels;
  d.rate = info->sample_spec.rate;
  d.found = true;
  query->sources.push_back(std::move(d));
}

Result<std::vector<SourceDescription>> list_sources(PulseConnection& c) {
  PulseConnection::Lock lock(c.loop());
  SourceQuery query{&c, {}};
  pa_operation* op = pa_context_get_source_info_list(c.context(), collect_source, &query);
  if (!op) return fail(kBackendError + c.last_error());
  c.wait(op);
  return query.sources;
}

// Looks up one source by its exact name. A request that can't be issued, a failed one and an
// unknown name all give nullopt, so callers can't tell them apart and treat each as an absent
// device.
std::optional<SourceDescription> find_source(PulseConnection& c, const std::string& name) {
  PulseConnection::Lock lock(c.loop());
  SourceQuery query{&c, {}};
  pa_operation* op = pa_context_get_source_info_by_name(c.context(), name.c_str(), collect_source, &query);
  if (!op) return std::nullopt;
  c.wait(op);
  if (query.sources.empty()) return std::nullopt;
  return query.sources.front();
}

struct ServerQuery {
  PulseConnection* connection;
  std::string default_source, default_sink;
};

// Called once per request, with a null info when it failed. The strings then stay empty, which
// default_input_device reads as having no default, and the signal is sent either way so the waiter
// isn't left asleep.
void collect_server(pa_context*, const pa_server_info* info, void* user) {
  auto* query = static_cast<ServerQuery*>(user);
  if (info) {
    query->default_source = info->default_source_name ? info->default_source_name : "";
    query->default_sink = info->default_sink_name ? info->default_sink_name : "";
  }
  pa_threaded_mainloop_signal(query->connection->loop(), 0);
}

Result<ServerQuery> server_info(PulseConnection& c) {
  PulseConnection::Lock lock(c.loop());
  ServerQuery query{&c, {}, {}};
  pa_operation* op = pa_context_get_server_info(c.context(), collect_server, &query);
  if (!op) return fail(c.last_error());
  c.wait(op);
  return query;
}

// For callers that don't care which stage failed: the stage is dropped and only the text is kept
// behind the common prefix.
Result<std::unique_ptr<PulseConnection>> connect_or_backend_error() {
  auto c = PulseConnection::connect();
  if (!c) return fail(kBackendError + c.error().text);
  return std::move(*c);
}

struct CorkResult {
  PulseConnection* connection;
  int success = 0;
};

void on_cork(pa_stream*, int success, void* user) {
  auto* r = static_cast<CorkResult*>(user);
  r->success = success;
  pa_threaded_mainloop_signal(r->connection->loop(), 0);
}

// Pauses or resumes a stream and waits for the server's answer. The caller must already hold the
// loop lock, since the wait releases and retakes it. The result starts at 0, so an operation that
// is cancelled before its callback runs counts as a failure.
Status cork(PulseConnection& c, pa_stream* stream, bool paused) {
  CorkResult result{&c};
  pa_operation* op = pa_stream_cork(stream, paused ? 1 : 0, on_cork, &result);
  if (!op) return fail(c.last_error());
  c.wait(op);
  if (!result.success) return fail(c.last_error());
  return ok();
}


// ---------------------------------------------------------------------------------------------
// Microphone

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<PulseConnection> connection, InputDataCallback data, InputErrorCallback error,
                   std::uint16_t channels)
      : connection_(std::move(connection)), data_(std::move(data)), error_(std::move(error)), channels_(channels) {}

  // Detaches the callbacks and drops the stream under the lock, and the inner scope releases that
  // lock before the connection stops its thread. The connection is reset by hand because members
  // die in reverse order, which would otherwise destroy data_ and error_ while the loop thread
  // still runs. Must not be called from one of the stream's own callbacks.
  ~PulseInputStream() override {
    if (stream_) {
      PulseConnection::Lock lock(connection_->loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    connection_.reset();  // stops the loop thread: no callback runs after this
  }

  // Connects a corked recording stream and waits until the server accepts it, so no audio arrives
  // before play(). On failure stream_ may already be set; the caller drops the object and the
  // destructor releases it.
  Status open(const std::string& source, const InputConfig& config) {
    PulseConnection::Lock lock(connection_->loop());
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) {
      return fail(std::string("The requested stream configuration is not supported by the device."));
    }
    stream_ = pa_stream_new(connection_->context(), "Microphone", &spec, nullptr);
    if (!stream_) return fail(kBackendError + connection_->last_error());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr{};
    // The all-ones value asks the server for its largest buffer, so a slow reader has as much room
    // as possible before audio is lost.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The fragment's duration as bytes in this format: at 48000 Hz with 2 float channels a frame
    // is 8 bytes, so 20 ms is 960 frames, or 7680 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_micros(config.fragment), &spec));
    // ADJUST_LATENCY lets the server tune the source's latency towards the fragment size.
    // DONT_MOVE ties the stream to the chosen device, so losing the device ends the stream, which
    // on_state reports, instead of the recording carrying on from another source.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return fail(kBackendError + connection_->last_error());
    }
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        // The source can vanish between the caller's lookup and this connect, so a missing entity
        // gets the same message as a failed lookup.
        if (pa_context_errno(connection_->context()) == PA_ERR_NOENTITY) return fail(std::string(kDeviceGone));
        return fail(kBackendError + connection_->last_error());
      }
      pa_threaded_mainloop_wait(connection_->loop());
    }
    // From here on the end of the stream goes to the error callback. Before this point a failure
    // is returned by open(), and on_state stays quiet so it isn't reported twice.
    ready_ = true;
    return ok();
  }

  // Uncorks the stream; the data callback starts to be called on the loop thread after this. Like
  // pause(), it takes the loop lock, so neither may be called from the data or error callback.
  Status play() override {
    PulseConnection::Lock lock(connection_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail(std::string("the device associated with the stream is no longer available"));
    }
    if (auto s = cork(*connection_, stream_, false); !s) return fail(kBackendError + s.error());
    return ok();
  }

  Status pause() override {
    PulseConnection::Lock lock(connection_->loop());
    // A stream that has already ended captures nothing more, so pausing it succeeds, whereas
    // play() on it is an error.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return ok();
    if (auto s = cork(*connection_, stream_, true); !s) return fail(kBackendError + s.error());
    return ok();
  }

 private:
  // Runs on the loop thread. Reports a failed or terminated stream once, and signals on each
  // change because open() sleeps on the same loop waiting for the ready state.
  static void on_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    auto state = pa_stream_get_state(stream);
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->reported_) {
      self->reported_ = true;
      if (self->error_) self->error_(kDeviceGone);
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  // Empties the stream's queue on the loop thread, one fragment per round, since several may be
  // waiting by the time it is called. The data callback runs here with the loop held up, so a slow
  // one delays everything on this connection.
  static void on_read(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        if (self->error_) self->error_(kBackendError + self->connection_->last_error());
        return;
      }
      // Zero bytes means the queue is empty, and nothing may be dropped then. A hole has a length
      // but no data pointer, so it gets past this test and is dropped like a normal fragment.
      if (bytes == 0) return;
      std::size_t count = bytes / sizeof(float);
      InputBuffer buffer;
      if (data) {
        // Handed over in place: the callback copies what it keeps before the fragment is dropped.
        buffer.f32 = std::span<const float>(static_cast<const float*>(data), count);
      } else {
        // Filling the hole with zeros of the same length keeps the stream's timeline intact. The
        // vector is a member so its memory is reused from one hole to the next.
        self->scratch_.assign(count, 0.0f);  // a hole: nothing was captured for this span
        buffer.f32 = self->scratch_;
      }
      if (self->data_) self->data_(buffer);
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  InputDataCallback data_;
  InputErrorCallback error_;
  std::uint16_t channels_;
  std::vector<float> scratch_;
  bool ready_ = false;
  bool reported_ = false;
};

// Holds only a description of the source, not a connection: each query and each stream opens its
// own. The device may therefore have gone since it was listed, which is why the methods look it up
// again by name.
class PulseInputDevice final : public InputDevice {
 public:
  explicit PulseInputDevice(SourceDescription source) : source_(std::move(source)) {}

  Result<std::string> name() const override { return source_.description; }

  // Asks the server anew instead of using the stored description, so the rate and channel count
  // are those the source has now.
  Result<InputConfig> default_input_config() override {
    auto c = connect_or_backend_error();
    if (!c) return std::unexpected(c.error());
    auto now = find_source(**c, source_.name);
    if (!now) return fail(std::string(kDeviceGone));
    // The server converts to float at the device's own rate and channel count.
    return InputConfig{now->channels, now->rate, SampleFormat::F32};
  }

  // Gives the stream a connection, and so a loop thread, of its own, which it keeps until it is
  // destroyed. The returned stream is corked and delivers nothing until play().
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, InputDataCallback data,
                                                          InputErrorCallback error) override {
    if (config.format != SampleFormat::F32) {
      return fail(std::string("The requested stream configuration is not supported by the device."));
    }
    auto c = connect_or_backend_error();
    if (!c) return std::unexpected(c.error());
    if (!find_source(**c, source_.name)) return fail(std::string(kDeviceGone));
    auto stream = std::make_unique<PulseInputStream>(std::move(*c), std::move(data), std::move(error), config.channels);
    if (auto s = stream->open(source_.name, config); !s) return std::unexpected(s.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  SourceDescription source_;
};

// ---------------------------------------------------------------------------------------------
// Loopback of the default output

// The loopback runs on a connection of its own whose (non-threaded) main loop is driven by the
// capture thread itself: the thread that takes the packets is the one the server wakes, so a
// fragment costs one wake-up, and no lock is shared with another thread. Every call on the client
// comes from the thread that opened it.
class LocalConnection {
 public:
  // Same stages and errors as PulseConnection::connect, but with no thread, lock or state
  // callback: this thread runs the loop one pass at a time and reads the state after each pass. A
  // loop that can't run ends the attempt as a context failure.
  static std::expected<std::unique_ptr<LocalConnection>, PulseConnection::Error> connect() {
    using Failure = PulseConnection::Failure;
    auto c = std::unique_ptr<LocalConnection>(new LocalConnection());
    c->loop_ = pa_mainloop_new();
    if (!c->loop_) return std::unexpected(PulseConnection::Error{Failure::Loop, "could not create the audio main loop"});
    c->context_ = pa_context_new(pa_mainloop_get_api(c->loop_), "Quorvane");
    if (!c->context_) return std::unexpected(PulseConnection::Error{Failure::Loop, "could not create the audio context"});
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(PulseConnection::Error{Failure::Context, c->last_error()});
    }
    for (;;) {
      auto state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state) || !c->iterate()) {
        return std::unexpected(PulseConnection::Error{Failure::Context, c->last_error()});
      }
    }
    return c;
  }

  // The context uses the loop's API, so it goes first and the loop last. Streams on the context
  // must be released before this.
  ~LocalConnection() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // One blocking pass of the loop; false when the loop cannot run any more.
  bool iterate() { return pa_mainloop_iterate(loop_, 1, nullptr) >= 0; }

  // Runs the loop until an operation has finished.
  void wait(pa_operation* op) {
    // A null operation returns without a word and a broken loop ends the wait early, so callers
    // judge the outcome by what their callback stored, such as LocalServerQuery::done, and not by
    // the return from here.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && iterate()) {
    }
    pa_operation_unref(op);
  }

  // Waits for the server to say something (at most `limit`) and handles what it said.
  void run_once(std::chrono::milliseconds limit) {
    // The timeout is given in microseconds, so a limit of 5 ms is passed as 5000.
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::chrono::microseconds(limit).count())) < 0) return;
    if (pa_mainloop_poll(loop_) < 0) return;
    pa_mainloop_dispatch(loop_);
  }

 private:
  LocalConnection() = default;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The done flag tells a server that answered without a default sink from a request that never got
// its answer; both leave the name empty.
struct LocalServerQuery {
  std::string default_sink;
  bool done = false;
};

struct LocalSinkQuery {
  bool found = false;
  std::string description, monitor;
};

// Pull-style capture on one thread. After start(), a reader calls wait_for_packet, then
// next_packet_frames, get_buffer and release_buffer until the frame count is 0, and then waits
// again. The callbacks only set a flag, and they run only while this thread drives the loop, so
// the fields need no lock.
class PulseLoopbackClient final : public LoopbackClient {
 public:
  explicit PulseLoopbackClient(std::unique_ptr<LocalConnection> connection) : connection_(std::move(connection)) {}

  // The stream belongs to the connection's context, so it is detached and released before the
  // connection is reset.
  ~PulseLoopbackClient() override {
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    connection_.reset();
  }

  Status open(const std::string& monitor, const std::string& device_name) {
    // The format is fixed and the server converts to it whatever the sink runs at. Two 4-byte
    // floats make an 8-byte frame, which the divisions by 8 in next_packet_frames and get_buffer
    // depend on; changing the format means changing those too.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(connection_->context(), "System audio", &spec, &map);
    if (!stream_) return fail(fmt::format("Could not open {}: {}", device_name, connection_->last_error()));
    pa_stream_set_state_callback(stream_, &PulseLoopbackClient::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseLoopbackClient::on_readable, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_micros(kRecordingFragment), &spec));
    // With DONT_MOVE the stream ends when its monitor goes away instead of following the audio to
    // another device. next_packet_frames then returns an error.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) {
      return fail("Could not initialize loopback capture: " + connection_->last_error());
    }
    // Runs the loop here until the server accepts the stream. It stays corked, so packets come
    // only after start().
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return ok();
      if (!PA_STREAM_IS_GOOD(state) || !connection_->iterate()) {
        return fail("Could not initialize loopback capture: " + connection_->last_error());
      }
    }
  }

  Status start() override {
    if (auto s = cork(false); !s) return fail("Could not activate loopback capture: " + s.error());
    return ok();
  }

  Status stop() override {
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(std::string("the capture stream has ended"));
    return cork(true);
  }

  // Peeks at the next fragment and remembers it, so repeated calls give the same count until
  // release_buffer. A fragment of 3840 bytes is 480 frames, or 10 ms at 48000 Hz. Zero means
  // nothing is queued, while an ended stream is an error.
  Result<std::uint32_t> next_packet_frames() override {
    if (!peeked_) {
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return fail("Could not inspect loopback audio: " + ended_text());
      }
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail("Could not inspect loopback audio: " + connection_->last_error());
      if (bytes == 0) return 0u;
      peeked_ = true;
      data_ = static_cast<const float*>(data);
      bytes_ = bytes;
    }
    return static_cast<std::uint32_t>(bytes_ / 8);
  }

  // Doesn't advance the stream: it needs a fragment already peeked by next_packet_frames. The data
  // pointer refers to PulseAudio's own memory and holds only until release_buffer.
  Result<LoopbackPacket> get_buffer() override {
    if (!peeked_) return fail(std::string("Could not read loopback audio: no packet is pending"));
    LoopbackPacket packet;
    packet.frames = static_cast<std::uint32_t>(bytes_ / 8);
    packet.data = data_;
    // A hole in the stream has a length but no data. It is passed on as silence, so the reader
    // must check this flag before touching the pointer and can still count the frames.
    packet.silent = data_ == nullptr;
    return packet;
  }

  // Drops the whole fragment whatever frame count is passed, so a part of a packet can't be kept
  // back. Without a pending fragment it does nothing.
  Status release_buffer(std::uint32_t) override {
    if (!peeked_) return ok();
    // Cleared before the drop, so even if that fails the old pointer is not handed out again and
    // the next call peeks afresh.
    peeked_ = false;
    if (pa_stream_drop(stream_) < 0) return fail(connection_->last_error());
    return ok();
  }

  // Runs the connection's loop until the stream reports data or a change of state, at most `limit`.
  void wait_for_packet(std::chrono::milliseconds limit) override {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The flag is tested before the loop runs, because a callback may already have set it during
    // open() or a cork, and waiting then would delay a packet that is ready.
    while (!woken_) {
      // The remaining time is worked out anew each round, since a pass may end for traffic that
      // has nothing to do with this stream. It is cut down to whole milliseconds, so 19.4 ms left
      // becomes 19.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      connection_->run_once(left);
    }
    // Clears the flag for the next wait, after a timeout too. Packets left unread don't set it
    // again by themselves, which is why the reader should empty the queue before waiting again.
    woken_ = false;
  }

 private:
  struct CorkDone {
    bool done = false;
    int success = 0;
  };
  static void on_cork(pa_stream*, int success, void* user) {
    auto* r = static_cast<CorkDone*>(user);
    r->done = true;
    r->success = success;
  }
  // The counterpart of the microphone's cork without a lock: the wait runs the loop on this
  // thread, so on_cork is called from inside it while the result is still on the stack.
  Status cork(bool paused) {
    CorkDone result;
    pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, on_cork, &result);
    if (!op) return fail(connection_->last_error());
    connection_->wait(op);
    if (!result.success) return fail(connection_->last_error());
    return ok();
  }

  static void on_readable(pa_stream*, std::size_t, void* user) { static_cast<PulseLoopbackClient*>(user)->woken_ = true; }
  static void on_state(pa_stream*, void* user) { static_cast<PulseLoopbackClient*>(user)->woken_ = true; }

  // When the server removes the sink the context itself stays healthy and may hold no error, so
  // code 0 is worded as a removed device.
  std::string ended_text() {
    int e = pa_context_errno(connection_->context());
    return e ? pa_strerror(e) : std::string("the playback device was removed");
  }

  std::unique_ptr<LocalConnection> connection_;
  pa_stream* stream_ = nullptr;
  bool peeked_ = false;
  const float* data_ = nullptr;
  std::size_t bytes_ = 0;
  bool woken_ = false;
};

// Follows the chain from the server's default sink to that sink's monitor source and records from
// it. The choice is made once, on opening; a later change of the default output isn't followed by
// this client.
Result<LoopbackOpened> open_local_loopback() {
  auto c = LocalConnection::connect();
  if (!c) {
    if (c.error().stage == PulseConnection::Failure::Loop) return fail("Could not initialize Windows audio: " + c.error().text);
    return fail("Could not enumerate Windows audio devices: " + c.error().text);
  }
  auto& connection = **c;
  LocalServerQuery server;
  connection.wait(pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<LocalServerQuery*>(user);
        if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
        q->done = true;
      },
      &server));
  if (!server.done) return fail("Could not enumerate Windows audio devices: " + connection.last_error());
  if (server.default_sink.empty()) return fail(std::string("No active speaker or headset is available: there is no default output device"));
  LocalSinkQuery sink;
  connection.wait(pa_context_get_sink_info_by_name(
      connection.context(), server.default_sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* q = static_cast<LocalSinkQuery*>(user);
        // The closing call carries no sink, so it is skipped and leaves what the earlier call
        // stored. An unknown sink brings only that closing call, and found stays false.
        if (eol != 0 || !info) return;
        q->found = true;
        q->description = info->description ? info->description : "";
        q->monitor = info->monitor_source_name ? info->monitor_source_name : "";
      },
      &sink));
  if (!sink.found || sink.monitor.empty()) return fail("No active speaker or headset is available: " + connection.last_error());
  std::string name = sink.description.empty() ? "default output device" : sink.description;
  // Only the owning pointer moves, so the context the queries ran on is the one the client records
  // with. The client must be used from this same thread, as it drives the loop from its own calls.
  auto client = std::make_unique<PulseLoopbackClient>(std::move(*c));
  if (auto s = client->open(sink.monitor, name); !s) return std::unexpected(s.error());
  return LoopbackOpened{std::move(client), name};
}

// Keeps no state between calls: each query makes a short-lived connection that closes on return,
// and an opened loopback or stream owns its own.
class PulseCaptureBackend final : public CaptureBackend {
 public:
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    auto c = connect_or_backend_error();
    if (!c) return std::unexpected(c.error());
    auto sources = list_sources(**c);
    if (!sources) return std::unexpected(sources.error());
    std::vector<std::shared_ptr<InputDevice>> devices;
    for (auto& s : *sources) {
      // Monitors carry what the computer plays, so they are left out of the inputs. Each remaining
      // description is moved into its device, as the list isn't used again.
      if (!s.monitor) devices.push_back(std::make_shared<PulseInputDevice>(std::move(s)));
    }
    return devices;
  }

  // A missing default is a success with a null pointer, not an error, so callers must test the
  // pointer. That covers an unreachable server, an empty default name, a source that can't be
  // found and a default that is itself a monitor.
  Result<std::shared_ptr<InputDevice>> default_input_device() override {
    auto c = connect_or_backend_error();
    if (!c) return std::shared_ptr<InputDevice>();  // no server: no default device
    auto info = server_info(**c);
    if (!info || info->default_source.empty()) return std::shared_ptr<InputDevice>();
    auto source = find_source(**c, info->default_source);
    if (!source || source->monitor) return std::shared_ptr<InputDevice>();
    return std::shared_ptr<InputDevice>(std::make_shared<PulseInputDevice>(std::move(*source)));
  }

  Result<LoopbackOpened> open_loopback() override { return open_local_loopback(); }
};

}  // namespace

std::shared_ptr<CaptureBackend> make_pulse_capture_backend() { return std::make_shared<PulseCaptureBackend>(); }

}  // namespace qv
