// A live HTTP stream sent in sips, as Icecast sends one (ICY metadata every
// 16000 bytes, a burst of its last 64 KiB first): the source reads it in
// batches once its decoder is in place, a release brings back reads at the
// server's pace, and the recording is the same, sample for sample, as that
// of the same MP3 read from a file.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "LocalHttpServer.h"
#include "SourceBatching.h"
#include "TestSupport.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr size_t kMetaInterval = 16000;
constexpr size_t kBurst = 64 * 1024;
constexpr size_t kSip = 1400;
constexpr auto kSipEvery = milliseconds(50);

// 30 s of mono MP3.
std::string mp3File(const fs::path& dir) {
  return pinkNoiseMp3(dir / "station.mp3", 1292);
}

// The stream as an Icecast server sends it to a listener that asked for
// metadata: a metadata block after every kMetaInterval bytes of audio, the
// first with a title, the others empty.
std::string withIcyMetadata(const std::string& audio) {
  std::string title = "StreamTitle='one';";
  title.resize((title.size() + 15) / 16 * 16, '\0');
  std::string wire;
  for (size_t at = 0; at < audio.size(); at += kMetaInterval) {
    wire += audio.substr(at, kMetaInterval);
    if (at + kMetaInterval > audio.size()) break;
    if (at == 0) {
      wire += static_cast<char>(title.size() / 16);
      wire += title;
    } else {
      wire += '\0';
    }
  }
  return wire;
}

bool asksForMetadata(const std::string& request) {
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower.find("icy-metadata: 1") != std::string::npos;
}

// Sends the head, the burst, then sips at kSipEvery until the end; counts
// the sips.
void serveLive(LocalHttpServer::Connection& connection, const std::string& request,
               const std::string& audio, std::atomic<size_t>* sips) {
  bool icy = asksForMetadata(request);
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n";
  if (icy) head += "icy-metaint: " + std::to_string(kMetaInterval) + "\r\n";
  std::string wire = icy ? withIcyMetadata(audio) : audio;
  // The head goes first, on its own, as Icecast's does: the burst is then
  // what the source's first read finds.
  if (!connection.send(head + "\r\n")) return;
  std::this_thread::sleep_for(kSipEvery);
  if (!connection.send(wire.substr(0, kBurst))) return;
  for (size_t at = kBurst; at < wire.size() && !connection.stopping(); at += kSip) {
    std::this_thread::sleep_for(kSipEvery);
    if (!connection.send(wire.substr(at, kSip))) return;
    ++*sips;
  }
}

// uridecodebin on the server's stream, its decoded audio into a fakesink,
// read in batches; every block the source reads is noted, in order.
class BatchedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    audio_ = mp3File(inputs_.path());
    ASSERT_FALSE(audio_.empty());
    server_ = std::make_unique<LocalHttpServer>(
        [this](LocalHttpServer::Connection& c, const std::string& r) {
          serveLive(c, r, audio_, &sips_);
        });
    pipeline_ = gst_pipeline_new("batched");
    bin_ = gst_element_factory_make("uridecodebin", nullptr);
    sink_ = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), bin_, sink_, nullptr);
    g_signal_connect(bin_, "pad-added", G_CALLBACK(linkAudio), sink_);
    // Connected before the batching's own handler, so that its probe sees
    // each block as read.
    g_signal_connect(bin_, "source-setup", G_CALLBACK(noteReads), this);
    std::string url = server_->url("/live.mp3");
    g_object_set(bin_, "uri", url.c_str(), nullptr);
    batching_.attach(bin_, url.c_str());
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  void TearDown() override {
    if (pipeline_ == nullptr) return;
    batching_.release();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  static void linkAudio(GstElement* /*bin*/, GstPad* pad, gpointer sink) {
    GstPad* sinkPad = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
    if (!gst_pad_is_linked(sinkPad)) gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
  }
  static void noteReads(GstElement* /*bin*/, GstElement* source, gpointer self) {
    GstPad* out = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, noteRead, self, nullptr);
    gst_object_unref(out);
  }
  static GstPadProbeReturn noteRead(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer self) {
    auto* test = static_cast<BatchedReads*>(self);
    std::lock_guard<std::mutex> lock(test->mutex_);
    test->reads_.push_back(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
  }

  size_t readsSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_.size();
  }
  // Waits until the server has sent `count` sips in all.
  bool waitForSips(size_t count, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (sips_ < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  TempDir inputs_;
  std::string audio_;
  std::atomic<size_t> sips_{0};
  std::unique_ptr<LocalHttpServer> server_;
  GstElement* pipeline_ = nullptr;
  GstElement* bin_ = nullptr;
  GstElement* sink_ = nullptr;
  SourceBatching batching_;
  std::mutex mutex_;
  std::vector<size_t> reads_;
};

TEST_F(BatchedReads, SipsArePiledUpIntoFewerLargerReads) {
  ASSERT_TRUE(waitForSips(10, seconds(20))) << readsSoFar() << " reads";
  size_t before = readsSoFar();
  ASSERT_TRUE(waitForSips(10 + 40, seconds(20)));
  size_t reads = readsSoFar() - before;
  // 40 sips 50 ms apart, 2 s: one read a sip without batching, about 8 in
  // batches of 250 ms.
  EXPECT_LE(reads, 14u) << "40 sips came in " << reads << " reads";
  EXPECT_GE(reads, 4u) << "40 sips came in " << reads << " reads";
}

TEST_F(BatchedReads, ReleaseBringsBackReadsAtTheServersPace) {
  ASSERT_TRUE(waitForSips(20, seconds(20))) << readsSoFar() << " reads";
  batching_.release();
  size_t before = readsSoFar();
  ASSERT_TRUE(waitForSips(20 + 20, seconds(20)));
  size_t reads = readsSoFar() - before;
  EXPECT_GE(reads, 10u) << "20 sips came in " << reads << " reads after the release";
}

// The same MP3, served live in sips with ICY metadata and read from a file:
// the same segments. brenlo joins the server's stream at its first byte, so
// that its decoder starts where the file's does.
TEST(BatchedRecording, IsTheSameAsTheFilesRecording) {
  TempDir inputs;
  std::string audio = mp3File(inputs.path());
  ASSERT_FALSE(audio.empty());
  fs::path file = inputs.path() / "station.mp3";
  std::atomic<size_t> sips{0};
  LocalHttpServer server(
      [&](LocalHttpServer::Connection& c, const std::string& r) { serveLive(c, r, audio, &sips); });
  TempDir fromFile;
  TempDir live;
  Process fileRun({brenloBinary(), fileUri(file), "1"}, fromFile.path());
  Process liveRun({brenloBinary(), server.url("/live.mp3"), "1"}, live.path());
  ASSERT_TRUE(fileRun.waitForOut("End of stream\n", seconds(60))) << fileRun.err();
  ASSERT_TRUE(liveRun.waitForOut("End of stream\n", seconds(60))) << liveRun.err();
  fileRun.stop();
  liveRun.stop();
  std::vector<int16_t> expected = joinedSegments(fromFile.path());
  ASSERT_GE(expected.size(), 25 * kOneSecondSegmentSamples);
  EXPECT_GT(sips.load(), 50u);
  EXPECT_TRUE(expected == joinedSegments(live.path()))
      << segmentFiles(fromFile.path()).size() << " segments from the file, "
      << segmentFiles(live.path()).size() << " from the server";
}

}  // namespace
