#include "AudioStreams.h"

#include <cstring>
#include <thread>

#include "ChunkPipe.h"
#include "Console.h"
#include "RequestLimits.h"
#include "Responses.h"

namespace {

// A download holds at most a mebibyte in the queue.
constexpr size_t kChunkBytes = 256 * 1024;
constexpr size_t kQueuedChunks = 4;

void deleteText(gpointer text) { delete static_cast<std::string*>(text); }

// The chunk's bytes handed to libsoup without a copy.
void appendChunk(SoupMessageBody* body, std::string chunk) {
  auto* held = new std::string(std::move(chunk));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(), deleteText, held);
  soup_message_body_append_bytes(body, bytes);
  g_bytes_unref(bytes);
}

// One excerpt being sent: shared by the main loop (the message's signals and
// the wake-ups) and the worker thread.
struct Stream {
  SoupServerMessage* msg = nullptr;  // a reference, dropped when the message finishes
  GMainContext* context = nullptr;
  ChunkPipe pipe{kQueuedChunks};
  std::atomic<bool> wakeQueued{false};
  unsigned unwritten = 0;  // chunks appended to the body and not yet written
  bool completed = false;
  bool finished = false;
  gulong wroteChunk = 0;
  gulong finishedHandler = 0;

  ~Stream() {
    if (context) g_main_context_unref(context);
  }

  // Main loop: moves what the worker made into the body and lets libsoup
  // write it; completes the body once the worker is done.
  void feed() {
    if (finished) return;
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    bool added = false;
    while (std::optional<std::string> chunk = pipe.pop()) {
      appendChunk(body, std::move(*chunk));
      ++unwritten;
      added = true;
    }
    if (!completed && pipe.drained()) {
      // A worker that stopped short leaves the body short of its length, so
      // the client sees a truncated download rather than a wrong one.
      if (!pipe.error().empty())
        g_printerr("brenlo-web: excerpt stopped: %s\n", pipe.error().c_str());
      soup_message_body_complete(body);
      completed = true;
      added = true;
    }
    if (added) soup_server_message_unpause(msg);
  }
};

using StreamPtr = std::shared_ptr<Stream>;

gboolean wake_callback(gpointer data) {
  StreamPtr& stream = *static_cast<StreamPtr*>(data);
  stream->wakeQueued = false;
  stream->feed();
  return G_SOURCE_REMOVE;
}

void deleteStreamRef(gpointer data) {
  delete static_cast<StreamPtr*>(data);
}

// Worker side: asks the main loop to take what is queued.
void wake(const StreamPtr& stream) {
  if (stream->wakeQueued.exchange(true)) return;
  g_main_context_invoke_full(stream->context, G_PRIORITY_DEFAULT, wake_callback,
                             new StreamPtr(stream), deleteStreamRef);
}

void wrote_chunk_callback(SoupServerMessage*, gpointer data) {
  Stream* stream = static_cast<StreamPtr*>(data)->get();
  if (stream->unwritten > 0) --stream->unwritten;
  stream->feed();
  if (stream->unwritten == 0 && !stream->completed && !stream->finished) {
    soup_server_message_pause(stream->msg);
  }
}

void finished_callback(SoupServerMessage* msg, gpointer data) {
  StreamPtr stream = *static_cast<StreamPtr*>(data);
  stream->finished = true;
  stream->pipe.cancel();
  g_signal_handler_disconnect(msg, stream->wroteChunk);
  g_signal_handler_disconnect(msg, stream->finishedHandler);
  stream->msg = nullptr;
  g_object_unref(msg);
}

void disconnectRef(gpointer data, GClosure*) {
  deleteStreamRef(data);
}

// The worker: the planned bytes, cut into chunks for the pipe.
void produce(StreamPtr stream, AudioPlan plan, ByteSpan span,
             std::shared_ptr<std::atomic<unsigned>> active) {
  std::string pending;
  auto write = [&](const char* data, size_t size) {
    pending.append(data, size);
    while (pending.size() >= kChunkBytes) {
      if (!stream->pipe.push(pending.substr(0, kChunkBytes))) return false;
      pending.erase(0, kChunkBytes);
      wake(stream);
    }
    return true;
  };
  std::string error = plan.produce(span, write);
  if (error.empty() && !pending.empty() && !stream->pipe.push(std::move(pending))) {
    error = "the client went away";
  }
  stream->pipe.close(error);
  wake(stream);
  --*active;
}

void contentHeaders(SoupServerMessage* msg, const AudioPlan& plan) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  GHashTable* params = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(params, const_cast<char*>("filename"),
                      const_cast<char*>(plan.fileName.c_str()));
  soup_message_headers_set_content_disposition(headers, "attachment", params);
  g_hash_table_unref(params);
  soup_message_headers_set_content_type(headers, plan.contentType.c_str(), nullptr);
  soup_message_headers_replace(headers, "Accept-Ranges", plan.length ? "bytes" : "none");
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
}

// The part of a known length that the Range header asks for; none (and a
// 416 set) when it cannot be served. Several ranges are served as the whole.
std::optional<ByteSpan> requestedSpan(SoupServerMessage* msg, uint64_t length, unsigned& status) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  status = SOUP_STATUS_OK;
  ByteSpan whole{0, length};
  if (!soup_message_headers_get_one(request, "Range")) return whole;
  SoupRange* ranges = nullptr;
  int count = 0;
  // libsoup takes a first byte beyond the end for satisfiable; RFC 9110 does not.
  bool satisfiable = soup_message_headers_get_ranges(request, goffset(length), &ranges, &count);
  if (satisfiable && (count < 1 || uint64_t(ranges[0].start) >= length)) {
    soup_message_headers_free_ranges(request, ranges);
    satisfiable = false;
  }
  if (!satisfiable) {
    status = SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE;
    std::string unsatisfied = "bytes */" + std::to_string(length);
    soup_message_headers_replace(response, "Content-Range", unsatisfied.c_str());
    return std::nullopt;
  }
  ByteSpan span = whole;
  if (count == 1) {
    span = {uint64_t(ranges[0].start), uint64_t(ranges[0].end) + 1};
    status = SOUP_STATUS_PARTIAL_CONTENT;
    soup_message_headers_set_content_range(response, ranges[0].start, ranges[0].end,
                                           goffset(length));
  }
  soup_message_headers_free_ranges(request, ranges);
  return span;
}

}  // namespace

void AudioStreams::serve(SoupServerMessage* msg, Fd folder, const std::string& station,
                         GHashTable* query) {
  AudioPlan plan = planAudio(std::move(folder), station, query, maxExcerptSeconds_);
  if (!plan.error.empty()) {
    respondError(msg, plan.status, plan.error);
    return;
  }
  unsigned status = SOUP_STATUS_OK;
  ByteSpan span{0, 0};
  if (plan.length) {
    std::optional<ByteSpan> asked = requestedSpan(msg, *plan.length, status);
    if (!asked) {
      respondError(
          msg, status,
          "The range lies beyond the excerpt's " + std::to_string(*plan.length) + " bytes.");
      return;
    }
    span = *asked;
  }
  securityHeaders(msg);
  contentHeaders(msg, plan);
  soup_server_message_set_status(msg, status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  if (plan.length) {
    soup_message_headers_set_content_length(headers, goffset(span.end - span.begin));
  } else if (soup_server_message_get_http_version(msg) == SOUP_HTTP_1_0) {
    // HTTP/1.0 has no chunks: the body ends where the connection does.
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
  } else {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  }
  if (std::strcmp(soup_server_message_get_method(msg), "HEAD") == 0) return;
  if (active_->load() >= maxActive_) {
    soup_message_headers_remove(headers, "Content-Disposition");
    soup_message_headers_replace(headers, "Retry-After", "5");
    respondError(msg, SOUP_STATUS_SERVICE_UNAVAILABLE,
                 "As many excerpts as allowed are being made; try again shortly.");
    return;
  }
  ++*active_;
  auto stream = std::make_shared<Stream>();
  stream->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  stream->context = g_main_context_ref_thread_default();
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  stream->wroteChunk =
      g_signal_connect_data(msg, "wrote-chunk", G_CALLBACK(wrote_chunk_callback),
                            new StreamPtr(stream), disconnectRef, GConnectFlags(0));
  stream->finishedHandler =
      g_signal_connect_data(msg, "finished", G_CALLBACK(finished_callback), new StreamPtr(stream),
                            disconnectRef, GConnectFlags(0));
  soup_server_message_pause(msg);
  std::thread(produce, stream, std::move(plan), span, active_).detach();
}
