// Audio lost when a recording is killed. Each round starts a recording of the default microphone
// and output in a child process (the app's own start), plays a known signal into both through the
// sound server of PULSE_SERVER with the server's default buffering (as paplay does), kills the
// child with SIGKILL at a random moment, repairs both tracks as the next start would, and finds
// where the kept audio ends in the signal by correlation.
//
// Lost audio of a track = (where the signal stood when the child was killed) − (where the kept
// audio ends in the signal), in seconds of signal. Where the signal stood is read from a timing
// update of the player's stream asked of the server just before the kill, two ways:
// - from what the sink had taken (the goal's figure): the stream's read index, everything the
//   sink had taken from the player and mixed. A sink mixes ahead of what it plays, and its monitor
//   (and the microphone made from one here) holds the mix back by up to that much, so this counts
//   as lost whatever the sound server held for the recording, the fragment in flight included,
//   as well as what the capture library and the writer held. It never undercounts.
// - from what was playing: the read index less the sink's latency, moved on by the time since the
//   server answered (the position PulseAudio reports as playing). A monitor hands on part of the
//   mix before that moment, so this figure can fall below zero; it is printed beside the first.
// Where the kept audio ends: the last 0.4 s of the repaired track and the whole signal are both
// brought to 16 kHz by the app's resampler; 128 ms near the end of the track are matched against
// every position of the signal from 3 s before the kill to 0.5 s after it, and the best
// normalised correlation (at least 0.5) places the track's last sample in the signal.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/capture_backend.hpp"
#include "audio/resample.hpp"
#include "audio/wav_file.hpp"
#include "audio/wav_repair.hpp"
#include "bench/audio/bench_recording.hpp"
#include "bench/audio/bench_util.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

constexpr double kTailSeconds = 0.4;     // of the track, brought to 16 kHz
constexpr std::size_t kWindow = 2048;    // 128 ms at 16 kHz, matched against the signal
constexpr std::size_t kEdge = 48;        // resampled samples at the very end left out of the window
constexpr double kSearchBefore = 3.0, kSearchAfter = 0.5;
constexpr double kLeastCorrelation = 0.5;

// The recording child: starts the recording, says where its tracks are, and records until killed.
int record_until_killed(const std::filesystem::path& folder) {
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  AppState app;
  bench::NullShell shell;
  auto started = bench::start_bench_recording(app, shell, folder);
  if (!started) {
    std::printf("failed %s\n", started.error().c_str());
    return 1;
  }
  std::printf("started %s\t%s\n", started->system_audio_path.c_str(), started->microphone_path.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}

// White noise of the round's seed at the player's rate.
std::vector<float> make_signal(std::uint32_t rate, double seconds, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  for (float& x : out) x = std::clamp(noise(rng), -0.9f, 0.9f);
  return out;
}

// One connection playing one mono float signal into each of several sinks, with no buffer
// attributes of its own (the server's defaults, about two seconds ahead, as paplay without
// --latency-msec).
class Player {
 public:
  struct Stream {
    pa_stream* stream = nullptr;
    std::vector<float> signal;
    std::size_t position = 0;
    std::uint32_t rate = 0;
    std::atomic<int> underflows{0};
  };

  ~Player() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    for (auto& s : streams_) {
      if (s->stream) {
        pa_stream_disconnect(s->stream);
        pa_stream_unref(s->stream);
      }
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  bool connect() {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "crash bench player");
    pa_context_set_state_callback(context_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    pa_threaded_mainloop_lock(loop_);
    pa_threaded_mainloop_start(loop_);
    bool ready = false;
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return ready;
  }

  // The rate the sink runs at, so that the signal reaches it unconverted.
  std::uint32_t sink_rate(const std::string& sink) {
    struct Query {
      pa_threaded_mainloop* loop;
      std::uint32_t rate = 0;
    } q{loop_};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_context_get_sink_info_by_name(
        context_, sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* user) {
          auto* q = static_cast<Query*>(user);
          if (info) q->rate = info->sample_spec.rate;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    wait(op);
    pa_threaded_mainloop_unlock(loop_);
    return q.rate;
  }

  Stream* play(const std::string& sink, std::vector<float> signal, std::uint32_t rate) {
    auto s = std::make_unique<Stream>();
    s->signal = std::move(signal);
    s->rate = rate;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_threaded_mainloop_lock(loop_);
    s->stream = pa_stream_new(context_, "known signal", &spec, nullptr);
    pa_stream_set_state_callback(s->stream, [](pa_stream*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
    pa_stream_set_write_callback(s->stream, &Player::on_write, s.get());
    pa_stream_set_underflow_callback(s->stream, [](pa_stream*, void* user) { static_cast<Stream*>(user)->underflows++; }, s.get());
    bool ok = pa_stream_connect_playback(s->stream, sink.c_str(), nullptr, static_cast<pa_stream_flags_t>(0), nullptr, nullptr) == 0;
    while (ok) {
      auto state = pa_stream_get_state(s->stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) ok = false;
      else pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return nullptr;
    streams_.push_back(std::move(s));
    return streams_.back().get();
  }

  // For each stream, in seconds of its signal: what the sink has taken from the player (its read
  // index), and what PulseAudio reports as being played (that less the sink's latency, moved on by
  // the time since the server answered), by a timing update asked for now.
  struct Position {
    double taken = -1, playing = -1;
  };
  std::vector<Position> positions() {
    std::vector<Position> out;
    pa_threaded_mainloop_lock(loop_);
    std::vector<pa_operation*> ops;
    for (auto& s : streams_) {
      ops.push_back(pa_stream_update_timing_info(
          s->stream, [](pa_stream*, int, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
          loop_));
    }
    for (auto* op : ops) wait(op);
    for (auto& s : streams_) {
      const pa_timing_info* t = pa_stream_get_timing_info(s->stream);
      if (!t || t->read_index_corrupt || !t->playing) {
        out.emplace_back();
        continue;
      }
      const double taken = static_cast<double>(t->read_index) / (4.0 * s->rate);
      out.push_back({taken, taken - static_cast<double>(t->sink_usec) / 1e6 + static_cast<double>(pa_timeval_age(&t->timestamp)) / 1e6});
    }
    pa_threaded_mainloop_unlock(loop_);
    return out;
  }

 private:
  static void on_write(pa_stream* stream, std::size_t bytes, void* user) {
    auto* s = static_cast<Stream*>(user);
    std::vector<float> out(bytes / sizeof(float), 0.0f);
    const std::size_t left = s->signal.size() - std::min(s->position, s->signal.size());
    const std::size_t take = std::min(left, out.size());
    std::copy_n(s->signal.begin() + static_cast<std::ptrdiff_t>(s->position), take, out.begin());
    s->position += out.size();  // past the end of the signal, silence
    pa_stream_write(stream, out.data(), out.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  // With the loop locked: until the operation has finished.
  void wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
};

struct KeptEnd {
  bool found = false;
  double seconds = 0;      // where the track's last sample lies in the signal
  double correlation = 0;  // of the best match
  double track_seconds = 0;
};

// Repairs the killed track and places its last sample in the signal (`signal16`: the signal at
// 16 kHz), looking around `near` seconds of signal.
KeptEnd locate_kept_end(const std::filesystem::path& track, const std::vector<float>& signal16, double near) {
  KeptEnd out;
  if (!repair_interrupted_wav(track)) return out;
  auto reader = WavReader::open(track);
  if (!reader) return out;
  const std::uint32_t rate = reader->sample_rate();
  auto samples = read_track_chunk(*reader, SIZE_MAX);
  if (!samples) return out;
  out.track_seconds = static_cast<double>(samples->size()) / rate;
  const auto tail = static_cast<std::size_t>(kTailSeconds * rate);
  if (samples->size() < tail) return out;
  const std::span<const float> piece(samples->data() + samples->size() - tail, tail);
  const std::vector<float> piece16 = resample_to_16k(piece, rate);
  if (piece16.size() < kWindow + kEdge) return out;
  const std::size_t at = piece16.size() - kWindow - kEdge;
  const float* window = piece16.data() + at;
  double window_energy = 0;
  for (std::size_t j = 0; j < kWindow; ++j) window_energy += double(window[j]) * window[j];
  if (window_energy <= 0) return out;
  // The signal position of piece16[at] is the track's end, less the piece, plus `at`.
  const double piece_seconds = static_cast<double>(tail) / rate;
  auto index_of = [&](double end_seconds) {
    const double i = (end_seconds - piece_seconds) * kSpeechRate + static_cast<double>(at);
    return static_cast<std::ptrdiff_t>(std::llround(i));
  };
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(signal16.size()) - static_cast<std::ptrdiff_t>(kWindow);
  const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(index_of(near - kSearchBefore), 0, std::max<std::ptrdiff_t>(last, 0));
  const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(index_of(near + kSearchAfter), 0, std::max<std::ptrdiff_t>(last, 0));
  double best = -1;
  std::ptrdiff_t best_at = lo;
  for (std::ptrdiff_t o = lo; o <= hi; ++o) {
    const float* s = signal16.data() + o;
    float dot = 0, energy = 0;
    for (std::size_t j = 0; j < kWindow; ++j) {
      dot += window[j] * s[j];
      energy += s[j] * s[j];
    }
    if (energy <= 0) continue;
    const double c = dot / std::sqrt(window_energy * energy);
    if (c > best) {
      best = c;
      best_at = o;
    }
  }
  out.correlation = best;
  out.found = best >= kLeastCorrelation;
  out.seconds = (static_cast<double>(best_at) - static_cast<double>(at)) / kSpeechRate + piece_seconds;
  return out;
}

// Nearest rank: the smallest figure with at least that share of the figures at or below it.
double percentile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn_recording(const std::filesystem::path& folder) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl("/proc/self/exe", "audio_crash_bench", "--record-until-killed", folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  return Child{pid, fdopen(pipe_fds[0], "r")};
}

// The child's "started" line, or nothing within 20 s.
std::optional<std::string> read_started(Child& child) {
  pollfd p{fileno(child.out), POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) return std::nullopt;
  char line[8192] = {};
  if (!fgets(line, sizeof line, child.out)) return std::nullopt;
  std::string text = line;
  if (!text.starts_with("started ")) {
    std::printf("  the recording did not start: %s", line);
    return std::nullopt;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(8);
}

void end_child(Child& child) {
  if (child.pid > 0) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  if (child.out) fclose(child.out);
  child = {};
}

struct Track {
  const char* name;
  const char* sink;
  std::vector<double> lost;          // from what the sink had taken
  std::vector<double> lost_playing;  // from what PulseAudio reported as playing
  int unplaced = 0;
  int not_playing = 0;  // kills while the player's stream was not playing
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--record-until-killed") == 0) return record_until_killed(argv[2]);
  if (!std::getenv("PULSE_SERVER")) {
    std::printf("PULSE_SERVER is not set: start scripts/services.sh first\n");
    return 1;
  }
  const int kills = argc > 1 ? std::atoi(argv[1]) : 40;
  const std::uint32_t seed = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 1;
  constexpr double kLeastPlay = 1.5, kMostPlay = 4.5;
  const auto folder = bench::make_temp_folder("qv-crash-bench");
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> play_for(kLeastPlay, kMostPlay);

  Track tracks[2] = {{"system audio", "spk", {}, {}, 0, 0}, {"microphone", "micsink", {}, {}, 0, 0}};
  int underflows = 0;
  std::printf("%d kills; capture fragment %lld ms; each kill 1.5 to 4.5 s after the signal starts\n", kills,
              static_cast<long long>(kRecordingFragment.count()));
  std::printf("round  taken(s)  lost system: from taken / from playing  (correlation), the same for the microphone\n");
  for (int round = 0; round < kills; ++round) {
    const auto round_folder = folder / std::to_string(round);
    std::filesystem::create_directories(round_folder);
    Child child = spawn_recording(round_folder);
    auto started = read_started(child);
    if (!started) {
      end_child(child);
      std::printf("round %d: no recording\n", round);
      return 1;
    }
    const auto tab = started->find('\t');
    const std::filesystem::path paths[2] = {started->substr(0, tab), started->substr(tab + 1)};

    Player player;
    if (!player.connect()) {
      end_child(child);
      std::printf("the player could not connect\n");
      return 1;
    }
    const double duration = play_for(rng);
    std::vector<std::vector<float>> signals16;
    std::vector<Player::Stream*> streams;
    for (int t = 0; t < 2; ++t) {
      const std::uint32_t rate = player.sink_rate(tracks[t].sink);
      auto signal = make_signal(rate, kMostPlay + 6.0, seed * 1000u + static_cast<std::uint32_t>(round * 2 + t));
      signals16.push_back(resample_to_16k(signal, rate));
      streams.push_back(player.play(tracks[t].sink, std::move(signal), rate));
      if (!streams.back()) {
        end_child(child);
        std::printf("could not play into %s\n", tracks[t].sink);
        return 1;
      }
    }
    // The kill falls a random time after both sinks began to take the signal (a loaded server may
    // take a while to start a stream).
    const auto asked = std::chrono::steady_clock::now();
    for (;;) {
      const auto now = player.positions();
      if (std::all_of(now.begin(), now.end(), [](const auto& p) { return p.taken > 0; })) break;
      if (std::chrono::steady_clock::now() - asked > 10s) {
        end_child(child);
        std::printf("the signal did not start playing\n");
        return 1;
      }
      std::this_thread::sleep_for(10ms);
    }
    const auto playing = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(playing + std::chrono::duration<double>(duration));
    const auto at_kill = player.positions();
    kill(child.pid, SIGKILL);
    end_child(child);
    for (std::size_t t = 0; t < 2; ++t) underflows += streams[t]->underflows.load();

    std::printf("%5d  %9.2f", round, at_kill[0].taken);
    for (std::size_t t = 0; t < 2; ++t) {
      if (at_kill[t].taken < 0) {  // the player's stream had run dry (a loaded machine): nothing to measure against
        tracks[t].not_playing++;
        std::printf("  %22s       ", "not playing");
        continue;
      }
      const KeptEnd end = locate_kept_end(paths[t], signals16[t], at_kill[t].taken);
      if (!end.found) {
        tracks[t].unplaced++;
        std::printf("  %22s (%.2f)", "not placed", end.correlation);
        continue;
      }
      tracks[t].lost.push_back(at_kill[t].taken - end.seconds);
      tracks[t].lost_playing.push_back(at_kill[t].playing - end.seconds);
      std::printf("  %8.3f s / %8.3f s (%.2f)", tracks[t].lost.back(), tracks[t].lost_playing.back(), end.correlation);
    }
    std::printf("\n");
    std::fflush(stdout);
    std::filesystem::remove_all(round_folder);
  }
  std::filesystem::remove_all(folder);

  std::printf("\nlost audio (seconds of signal)              median    p90     max   (%d kills)\n", kills);
  bool met = true;
  auto summary = [](const char* what, const std::vector<double>& v) {
    const double most = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    std::printf("  %-40s %6.3f  %6.3f  %6.3f\n", what, percentile(v, 0.5), percentile(v, 0.9), most);
    return percentile(v, 0.9) <= 0.25 && most <= 0.35;
  };
  for (const auto& t : tracks) {
    met = summary((std::string(t.name) + ", from what the sink had taken").c_str(), t.lost) && met && t.unplaced == 0;
    summary((std::string(t.name) + ", from what was playing").c_str(), t.lost_playing);
    std::printf("  %-40s %d (and %d kills while the player was not playing, not measured)\n", "ends not placed", t.unplaced,
                t.not_playing);
  }
  std::printf("  player underflows: %d\n", underflows);
  std::printf("goal (from what the sink had taken: p90 at most 0.25 s, max at most 0.35 s, every end placed): %s\n", met ? "met" : "missed");
  return 0;
}
