/*
 * Lets GIO read an answer while it is still being written. A GObject type derived from
 * GInputStream owns a Reading, which holds the answer and the unread rest of its current piece.
 * Blocking and asynchronous reads both go through attempt(), which reports bytes, the end, an
 * error or the need to wait. They differ in how they wait: on a condition variable, or by a retry
 * on the caller's main context. Both use the one Reading without a lock, so reads must not
 * overlap.
 */
#include "shell/answer_input_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "shell/bulk_answers.hpp"

namespace qv::shell {
namespace {

struct Reading {
  std::shared_ptr<commands::AnswerStream> answer;
  std::string piece;  // the piece being read, escaped
  std::size_t offset = 0;
};

}  // namespace
}  // namespace qv::shell

extern "C" {
// The parent instance must come first, since GObject casts between the two types by address.
// GObject runs no C++ constructors on its memory, so the Reading is held by pointer.
typedef struct {
  GInputStream parent;
  qv::shell::Reading* reading;
} QvAnswerInputStream;
typedef struct {
  GInputStreamClass parent;
} QvAnswerInputStreamClass;
}

G_DEFINE_TYPE(QvAnswerInputStream, qv_answer_input_stream, G_TYPE_INPUT_STREAM)

namespace qv::shell {
namespace {

using Next = commands::AnswerStream::Next;

Reading& reading_of(GInputStream* stream) {
  return *reinterpret_cast<QvAnswerInputStream*>(stream)->reading;
}

// Copies what is left of the current piece; the byte count.
gssize copy_out(Reading& r, void* buffer, gsize count) {
  // A 10-byte piece read with a count of 4 goes out as 4, 4 and 2 bytes, and the last copy resets
  // the piece.
  const gsize n = std::min<gsize>(count, r.piece.size() - r.offset);
  std::memcpy(buffer, r.piece.data() + r.offset, n);
  r.offset += n;
  if (r.offset == r.piece.size()) {
    r.piece = std::string();
    r.offset = 0;
  }
  return static_cast<gssize>(n);
}

// The outcome of a read that does not have to wait: bytes (>= 0), an error, or nothing yet.
struct Attempt {
  // Needed beside bytes because 0 bytes already means the end of the stream.
  bool pending = false;
  gssize bytes = 0;
  bool failed = false;
  std::string error;  // when failed

  static Attempt read(gssize bytes) { return {false, bytes, false, {}}; }
  static Attempt wait() { return {true, 0, false, {}}; }
  static Attempt broken(std::string error) { return {false, -1, true, std::move(error)}; }
};

Attempt attempt(Reading& r, void* buffer, gsize count, std::function<void()> wake) {
  if (r.offset < r.piece.size()) return Attempt::read(copy_out(r, buffer, count));
  for (;;) {
    Next next = r.answer->next(wake);
    switch (next.kind) {
      case Next::Kind::Piece:
        // Returning this as 0 bytes would tell the reader that the stream had ended.
        if (next.text.empty()) continue;
        r.piece = escape_non_ascii(std::move(next.text));
        r.offset = 0;
        return Attempt::read(copy_out(r, buffer, count));
      case Next::Kind::End:
        return Attempt::read(0);
      case Next::Kind::Failed:
        return Attempt::broken(std::move(next.text));
      case Next::Kind::Pending:
        return Attempt::wait();
    }
  }
}

gssize read_now(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  Reading& r = reading_of(stream);
  for (;;) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    std::mutex mutex;
    std::condition_variable woken;
    // Set under the lock and tested by the wait, so a wake that comes before the wait begins is
    // not lost.
    bool wake_called = false;
    auto wake = [&] {
      std::lock_guard lock(mutex);
      wake_called = true;
      woken.notify_one();
    };
    Attempt a = attempt(r, buffer, count, wake);
    if (a.failed) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", a.error.c_str());
      return -1;
    }
    if (!a.pending) return a.bytes;
    std::unique_lock lock(mutex);
    woken.wait(lock, [&] { return wake_called; });
  }
}

// One asynchronous read that waits for the writer.
struct AsyncRead {
  GTask* task;
  void* buffer;
  gsize count;
  GMainContext* context;
};

void try_async(AsyncRead* op);

gboolean retry_async(gpointer data) {
  try_async(static_cast<AsyncRead*>(data));
  return G_SOURCE_REMOVE;
}

void try_async(AsyncRead* op) {
  GError* error = nullptr;
  if (g_cancellable_set_error_if_cancelled(g_task_get_cancellable(op->task), &error)) {
    g_task_return_error(op->task, error);
  } else {
    auto* stream = G_INPUT_STREAM(g_task_get_source_object(op->task));
    // The wake may come from another thread; this hands the retry to the main context the read was
    // started on.
    Attempt a = attempt(reading_of(stream), op->buffer, op->count, [op] {
      g_main_context_invoke_full(op->context, g_task_get_priority(op->task), retry_async, op, nullptr);
    });
    // op must outlive this return, because the wake callback holds it for the next try.
    if (a.pending) return;  // the writer calls back
    if (a.failed) {
      g_task_return_new_error(op->task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", a.error.c_str());
    } else {
      g_task_return_int(op->task, a.bytes);
    }
  }
  // Reached once per operation, after a result or error was set; the task keeps itself alive until
  // its callback has run.
  g_object_unref(op->task);
  g_main_context_unref(op->context);
  delete op;
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, priority);
  auto* op = new AsyncRead{task, buffer, count, g_main_context_ref_thread_default()};
  try_async(op);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// Nothing is released here; the stream's hold on the answer goes with the Reading at finalization.
gboolean close_now(GInputStream*, GCancellable*, GError**) { return TRUE; }

}  // namespace
}  // namespace qv::shell

static void qv_answer_input_stream_init(QvAnswerInputStream* self) { self->reading = new qv::shell::Reading(); }

static void qv_answer_input_stream_finalize(GObject* object) {
  delete reinterpret_cast<QvAnswerInputStream*>(object)->reading;
  G_OBJECT_CLASS(qv_answer_input_stream_parent_class)->finalize(object);
}

static void qv_answer_input_stream_class_init(QvAnswerInputStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qv_answer_input_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = qv::shell::read_now;
  // The asynchronous pair is replaced together, as read_finish() expects the GTask made by
  // read_async().
  stream->read_async = qv::shell::read_async;
  stream->read_finish = qv::shell::read_finish;
  stream->close_fn = qv::shell::close_now;
}

namespace qv::shell {

GInputStream* answer_input_stream_new(std::shared_ptr<commands::AnswerStream> answer) {
  auto* stream = static_cast<QvAnswerInputStream*>(g_object_new(qv_answer_input_stream_get_type(), nullptr));
  // Init leaves the answer null and attempt() calls through it, so it is set before the stream is
  // handed out.
  stream->reading->answer = std::move(answer);
  return G_INPUT_STREAM(stream);
}

}  // namespace qv::shell
