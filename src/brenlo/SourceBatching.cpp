#include "SourceBatching.h"

#include <cstring>

#include "GstHandles.h"
#include "SourceQueries.h"

namespace {

bool madeBy(GstElement* element, const char* factoryName) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), factoryName) == 0;
}

bool classedAs(GstElement* element, const char* word) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const char* klass =
      factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass != nullptr && std::strstr(klass, word) != nullptr;
}

bool hasProperty(GstElement* element, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

}  // namespace

void SourceBatching::attach(GstElement* uriDecodeBin, const char* uri) {
  if (!isNetworkUri(uri)) return;
  bin_ = uriDecodeBin;
  g_signal_connect_data(uriDecodeBin, "source-setup", G_CALLBACK(sourceSetup), this,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
  g_signal_connect_data(uriDecodeBin, "deep-element-added", G_CALLBACK(elementAdded), this,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
}

void SourceBatching::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  isReleased_ = true;
  released_.notify_all();
}

// Runs while the pipeline starts, before the source's thread does.
void SourceBatching::sourceSetup(GstElement* /*bin*/, GstElement* source, gpointer self) {
  auto* batching = static_cast<SourceBatching*>(self);
  {
    std::lock_guard<std::mutex> lock(batching->mutex_);
    batching->isReleased_ = false;
  }
  batching->adaptive_ = false;
  batching->inBatches_ = false;
  // Only a read from a byte stream takes all that is waiting; a source of
  // datagrams would fall behind.
  batching->batchable_ = madeBy(source, "souphttpsrc");
  if (!batching->batchable_) return;
  Pad out(gst_element_get_static_pad(source, "src"));
  if (out) gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, read_probe, self, nullptr);
}

// Runs on the thread that plugs the element, before it handles any data.
// The reads grow only once the decoder is in place: the typefinders before
// it join what they wait for into one block, marked as a discontinuity, as
// the first block is; ICY's demuxer passes that mark on to the audio after
// the first metadata the block holds, and the parser would then drop the
// frame it cuts.
void SourceBatching::elementAdded(GstBin* /*bin*/, GstBin* /*parent*/, GstElement* element,
                                  gpointer self) {
  auto* batching = static_cast<SourceBatching*>(self);
  if (classedAs(element, "Adaptive")) batching->adaptive_ = true;
  if (!classedAs(element, "Decoder") || !classedAs(element, "Audio")) return;
  if (hasProperty(element, "min-latency")) {
    g_object_set(element, "min-latency",
                 static_cast<gint64>(std::chrono::nanoseconds(kDecoderBlock).count()), nullptr);
  }
  if (batching->batchable_ && !batching->adaptive_) batching->readInBatches();
}

void SourceBatching::readInBatches() {
  GstElement* source = nullptr;
  g_object_get(bin_, "source", &source, nullptr);
  if (source == nullptr) return;
  g_object_set(source, "blocksize", kBlockBytes, nullptr);
  gst_object_unref(source);
  lastReadShort_ = false;
  inBatches_ = true;
}

// On the source's thread, the last probe of its pad: a short block is passed
// on here, so that the wait comes after it and before the next read.
GstPadProbeReturn SourceBatching::read_probe(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  auto* batching = static_cast<SourceBatching*>(self);
  GstBuffer* block = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!batching->inBatches_) return GST_PAD_PROBE_OK;
  // The first short read after full ones may be a resource's last, before
  // its end or a failure, which are then seen as soon as before; a live
  // stream's reads are short one after another.
  bool isShort = gst_buffer_get_size(block) < kShortRead;
  if (!batching->lastReadShort_.exchange(isShort) || !isShort) return GST_PAD_PROBE_OK;
  Pad peer(gst_pad_get_peer(pad));
  if (!peer) return GST_PAD_PROBE_OK;
  auto readAt = std::chrono::steady_clock::now();
  GstFlowReturn flow = gst_pad_chain(peer.get(), block);
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
  if (flow == GST_FLOW_OK) batching->waitUntil(readAt + kBatch);
  return GST_PAD_PROBE_HANDLED;
}

void SourceBatching::waitUntil(std::chrono::steady_clock::time_point then) {
  std::unique_lock<std::mutex> lock(mutex_);
  released_.wait_until(lock, then, [this] { return isReleased_; });
}
