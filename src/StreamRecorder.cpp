#include "StreamRecorder.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "Console.h"
#include "SegmentFile.h"
#include "StopSignals.h"

namespace {

constexpr int kSampleRate = 44100;
constexpr int kFrameSamples = 1152;
constexpr int kFrameBytes = kFrameSamples * 2;
constexpr int kMinSeconds = 1;
// The largest duration whose segment stays below 2^31 bytes.
constexpr int kMaxSeconds = 24347;
constexpr int kPaddingBytes = 1234;
// After an error, data already received may still be on its way to the
// segment buffer; the source is connected again only once none has arrived
// for this long and no segment is being written.
constexpr gint64 kQuietMicros = 500 * 1000;
constexpr guint kQuietPollMillis = 100;

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
struct CapsDeleter {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct ObjectDeleter {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};
struct MetadataDeleter {
  void operator()(FLAC__StreamMetadata* block) const { FLAC__metadata_object_delete(block); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;
using Caps = std::unique_ptr<GstCaps, CapsDeleter>;
using Pad = std::unique_ptr<GstPad, ObjectDeleter>;
using Bus = std::unique_ptr<GstBus, ObjectDeleter>;
using Encoder = std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter>;
using Metadata = std::unique_ptr<FLAC__StreamMetadata, MetadataDeleter>;

// Ends the process before it records anything: _exit runs no destructors
// that a streaming thread could still be using.
[[noreturn]] void exitWithFailure(const std::string& message) {
  console::err(message);
  _exit(1);
}

// ---- FLAC encoding ------------------------------------------------------

FLAC__bool configureEncoder(FLAC__StreamEncoder* encoder, uint32_t nBytes) {
  FLAC__bool ok = true;
  ok &= FLAC__stream_encoder_set_verify(encoder, true);
  ok &= FLAC__stream_encoder_set_compression_level(encoder, 5);
  ok &= FLAC__stream_encoder_set_channels(encoder, 1);
  ok &= FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
  ok &= FLAC__stream_encoder_set_sample_rate(encoder, kSampleRate);
  ok &= FLAC__stream_encoder_set_total_samples_estimate(encoder, nBytes / 2);
  return ok;
}

bool appendComment(FLAC__StreamMetadata* block, const char* name, const char* value) {
  FLAC__StreamMetadata_VorbisComment_Entry entry;
  if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value)) {
    return false;
  }
  if (!FLAC__metadata_object_vorbiscomment_append_comment(block, entry, /*copy=*/false)) {
    std::free(entry.entry);  // refused, so still ours
    return false;
  }
  return true;
}

// The first step that fails ends the chain.
bool buildTags(Metadata& comments, Metadata& padding) {
  comments.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
  if (!comments) return false;
  padding.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING));
  if (!padding) return false;
  return appendComment(comments.get(), "ARTIST", "artist") &&
         appendComment(comments.get(), "YEAR", "year");
}

// Builds the comment and padding blocks and hands those that exist to the
// encoder; a tag failure costs the tags, never the audio.
FLAC__bool attachMetadata(FLAC__StreamEncoder* encoder, Metadata& comments, Metadata& padding) {
  if (!buildTags(comments, padding)) console::err("ERROR: out of memory or tag error");
  if (padding) padding->length = kPaddingBytes;

  FLAC__StreamMetadata* blocks[2];
  unsigned count = 0;
  if (comments) blocks[count++] = comments.get();
  if (padding) blocks[count++] = padding.get();
  return FLAC__stream_encoder_set_metadata(encoder, count ? blocks : nullptr, count);
}

FLAC__StreamEncoderWriteStatus writeToFile(const FLAC__StreamEncoder* /*encoder*/,
                                           const FLAC__byte buffer[], size_t bytes,
                                           uint32_t /*samples*/, uint32_t /*current_frame*/,
                                           void* client_data) {
  FILE* file = static_cast<FILE*>(client_data);
  return std::fwrite(buffer, 1, bytes, file) == bytes
             ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
             : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

FLAC__StreamEncoderSeekStatus seekInFile(const FLAC__StreamEncoder* /*encoder*/,
                                         FLAC__uint64 absolute_byte_offset, void* client_data) {
  FILE* file = static_cast<FILE*>(client_data);
  return fseeko(file, static_cast<off_t>(absolute_byte_offset), SEEK_SET) == 0
             ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
             : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderTellStatus tellInFile(const FLAC__StreamEncoder* /*encoder*/,
                                         FLAC__uint64* absolute_byte_offset, void* client_data) {
  off_t position = ftello(static_cast<FILE*>(client_data));
  if (position < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
  *absolute_byte_offset = static_cast<FLAC__uint64>(position);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Starts the stream on the segment's unpublished file. A file that could not
// be made fails as libFLAC's own file opening does.
FLAC__bool openSegmentStream(FLAC__StreamEncoder* encoder, FILE* file) {
  FLAC__StreamEncoderInitStatus init_status = FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR;
  if (file != nullptr) {
    init_status = FLAC__stream_encoder_init_stream(encoder, writeToFile, seekInFile, tellInFile,
                                                   /*metadata_callback=*/nullptr, file);
  }
  if (init_status == FLAC__STREAM_ENCODER_INIT_STATUS_OK) return true;
  console::err(std::string("ERROR: initializing encoder: ") +
               FLAC__StreamEncoderInitStatusString[init_status]);
  return false;
}

// Submits the segment in chunks of at most 1152 bytes, read in place; an odd
// last byte is not a whole sample and is left out.
FLAC__bool submitSegment(FLAC__StreamEncoder* encoder, const unsigned char* audioBufferTmp,
                         uint32_t nBytes, FLAC__int32* pcm) {
  const int32_t readsize = kFrameSamples;
  int32_t left = static_cast<int32_t>(nBytes);
  FLAC__bool ok = true;
  while (left != 0 && ok) {
    int32_t need = left <= readsize ? left : readsize;
    for (int32_t k = 0; k < need / 2; ++k) {
      // Low byte first, whatever the host's byte order.
      pcm[k] = static_cast<FLAC__int32>(static_cast<int8_t>(audioBufferTmp[2 * k + 1])) * 256 +
               static_cast<FLAC__int32>(audioBufferTmp[2 * k]);
    }
    ok = FLAC__stream_encoder_process_interleaved(encoder, pcm, need / 2);
    audioBufferTmp += need;
    left -= need;
  }
  return ok;
}

// ---- WAV writing --------------------------------------------------------

void putLittleEndian(FILE* out, uint32_t value, int width) {
  unsigned char bytes[4];
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  std::fwrite(bytes, 1, static_cast<size_t>(width), out);
}

void writeWavHeader(FILE* out, int32_t length) {
  const int32_t channels = 1;
  const int32_t sampleRate = kSampleRate;
  std::fputs("RIFF", out);
  putLittleEndian(out, length + 36, 4);
  std::fputs("WAVE", out);
  std::fputs("fmt ", out);
  putLittleEndian(out, 16, 4);                         // subSize
  putLittleEndian(out, 1, 2);                          // format: integer PCM
  putLittleEndian(out, channels, 2);                   // channels
  putLittleEndian(out, sampleRate, 4);                 // sampleRate
  putLittleEndian(out, sampleRate * channels * 2, 4);  // byteRate
  putLittleEndian(out, channels * 2, 2);               // blockAlign
  putLittleEndian(out, 16, 2);                         // bitsPerSample
  std::fputs("data", out);
  putLittleEndian(out, length, 4);
}

// ---- pipeline -----------------------------------------------------------

// A missing plug-in is reported by name instead of failing later as a link.
GstElement* makeElement(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (element == nullptr) exitWithFailure(std::string("missing GStreamer element: ") + factory);
  return element;
}

// The recorder's one statement of its PCM format.
GstCaps* newFormatCaps() {
  GstStructure* structure =
      gst_structure_new("audio/x-raw", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, kSampleRate,
                        "format", G_TYPE_STRING, "S16LE", "signed", G_TYPE_BOOLEAN, TRUE,
                        "endianness", G_TYPE_INT, G_LITTLE_ENDIAN, nullptr);
  return gst_caps_new_full(structure, nullptr);
}

// A decoder's pad may offer every rate it could produce while its stream is
// already fixed at another; linking checks only the former, and the stream
// would then fail to negotiate, or be dropped without a word.
bool formatFits(GstPad* pad, GstPad* sinkpad) {
  Caps current(gst_pad_get_current_caps(pad));
  if (!current) return true;
  Caps accepted(gst_pad_query_caps(sinkpad, /*filter=*/nullptr));
  return gst_caps_can_intersect(current.get(), accepted.get());
}

std::string objectName(gpointer object) {
  GText name(gst_object_get_name(GST_OBJECT(object)));
  return name ? name.get() : "";
}

// The media type of a pad's caps; empty caps have none.
std::string mediaType(GstCaps* caps) {
  if (gst_caps_get_size(caps) == 0) return "";
  return gst_structure_get_name(gst_caps_get_structure(caps, 0));
}

// Any source GStreamer can open but a local file: a file that ends is done,
// while a network stream that ends or fails may come back.
bool isNetworkUri(const char* uri) {
  GText protocol(gst_uri_get_protocol(uri));
  return protocol && g_ascii_strcasecmp(protocol.get(), "file") != 0 &&
         gst_uri_protocol_is_supported(GST_URI_SRC, protocol.get());
}

}  // namespace

// ---- recorder core ------------------------------------------------------

StreamRecorder::StreamRecorder(const char* source, int time) : StreamRecorder(time) {
  sourceUri = source;
  reconnects = isNetworkUri(source);
  handleStopSignals(writeGate);
  createMainPipeline();
  connect(source);
}

StreamRecorder::StreamRecorder(int time)
    : nBytes(0),
      bufferSize(0),
      audioBuffer(nullptr),
      audioBufferPosition(nullptr),
      recordTime(0),
      streamSrc(nullptr),
      audioConvert(nullptr),
      filterCaps(nullptr),
      queue0(nullptr),
      queue1(nullptr),
      filter(nullptr),
      fakeSink(nullptr),
      mainPipeline(nullptr),
      sourceUri(nullptr),
      reconnects(false),
      reconnectTimer(0),
      connectedAt(0),
      lastAudio(0) {
  if (time < kMinSeconds || time > kMaxSeconds) {
    exitWithFailure("invalid duration: " + std::to_string(time) + " (expected " +
                    std::to_string(kMinSeconds) + " to " + std::to_string(kMaxSeconds) +
                    " seconds)");
  }
  int32_t nFrames = (time * kSampleRate + kFrameSamples - 1) / kFrameSamples;
  recordTime = nFrames * kFrameSamples / kSampleRate;
  console::out("record time: " + std::to_string(recordTime));
  bufferSize = static_cast<uint32_t>(nFrames) * kFrameBytes;
  audioBuffer = static_cast<unsigned char*>(std::calloc(bufferSize, 1));
  if (audioBuffer == nullptr) {
    exitWithFailure("cannot allocate segment buffer of " + std::to_string(bufferSize) + " bytes");
  }
  audioBufferPosition = audioBuffer;
  nBytes = 0;
}

int StreamRecorder::filter_handoff_callback(GstElement* /*filter*/, GstBuffer* buffer,
                                            void* user_data) {
  GstMapInfo info;
  if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) {
    console::out("ERROR: MAPPING IS NOT VALID");
    return 0;
  }
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  recorder->lastAudio.store(g_get_monotonic_time(), std::memory_order_relaxed);
  recorder->addToBuffer(info.data, static_cast<int>(info.size));
  gst_buffer_unmap(buffer, &info);
  return 0;
}

// Appends PCM; a block longer than the room left completes the segment and
// carries its remainder into the next one, so no byte is lost or repeated.
int StreamRecorder::addToBuffer(unsigned char* data, int length) {
  if (length <= 0) return static_cast<int>(nBytes);
  uint32_t remaining = static_cast<uint32_t>(length);
  while (remaining > 0) {
    uint32_t take = bufferSize - nBytes;
    if (take > remaining) take = remaining;
    std::memcpy(audioBufferPosition, data, take);
    data += take;
    remaining -= take;
    audioBufferPosition += take;
    nBytes += take;
    if (nBytes >= bufferSize) {
      compressBuffer();
      audioBufferPosition = audioBuffer;
      std::memset(audioBuffer, 0, bufferSize);
      nBytes = 0;
    }
  }
  return static_cast<int>(nBytes);
}

// Holds the write gate for the whole segment, so that a stop waits for it.
int StreamRecorder::compressBuffer() {
  if (!writeGate.enter()) return 0;  // the process is ending: nothing more is written
  std::time_t currentTime = std::time(nullptr);
  // Declared first, so that the file outlives the encoder that writes it.
  SegmentFile file;

  Encoder encoder(FLAC__stream_encoder_new());
  if (!encoder) {
    console::err("ERROR: allocating encoder");
    writeGate.leave();
    return 1;
  }
  FLAC__bool ok = configureEncoder(encoder.get(), nBytes);

  // Declared after the encoder, so they are deleted before it, and only
  // after finish has written them.
  Metadata comments;
  Metadata padding;
  if (ok) ok = attachMetadata(encoder.get(), comments, padding);
  if (ok) ok = openSegmentStream(encoder.get(), file.stream());

  std::unique_ptr<FLAC__int32[]> pcm(new (std::nothrow) FLAC__int32[kFrameSamples / 2]);
  if (ok && !pcm) {
    console::err("ERROR: allocating sample buffers");
    ok = false;
  }
  if (!ok) {
    console::out("-ERROR-");
  } else {
    ok = submitSegment(encoder.get(), audioBuffer, nBytes, pcm.get());
  }

  ok &= FLAC__stream_encoder_finish(encoder.get());
  // Only a segment that is whole and on disk gets a name; any other is discarded.
  if (ok) ok = !file.publish(currentTime, ".flac").empty();
  console::err(std::string("encoding: ") + (ok ? "succeeded" : "FAILED"));
  console::err(std::string("   state: ") +
               FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder.get())]);
  writeGate.leave();
  return 0;
}

int StreamRecorder::saveWav(unsigned char* data, int length) const {
  console::out("saveWav:" + std::to_string(length));
  if (length < 0 || length > INT32_MAX - 36) return 0;

  std::time_t currentTime = std::time(nullptr);
  SegmentFile file;
  if (file.stream() == nullptr) return 0;
  writeWavHeader(file.stream(), length);
  std::fwrite(data, 1, static_cast<size_t>(length), file.stream());
  file.publish(currentTime, ".wav");
  return 0;
}

// ---- capture pipeline ---------------------------------------------------

int StreamRecorder::createMainPipeline() {
  mainPipeline = gst_pipeline_new("stream-recorder");
  Bus bus(gst_pipeline_get_bus(GST_PIPELINE(mainPipeline)));
  gst_bus_add_watch(bus.get(), bus_callback, this);
  bus.reset();

  streamSrc = makeElement("uridecodebin", "stream_source");
  audioConvert = makeElement("audioconvert", "audio_convert");
  filterCaps = makeElement("capsfilter", "filter_cap");
  GstCaps* fc = newFormatCaps();
  g_object_set(filterCaps, "caps", fc, nullptr);
  gst_caps_unref(fc);
  queue0 = makeElement("queue", "queue0");
  filter = makeElement("identity", "audio_filter");
  g_signal_connect_data(filter, "handoff", G_CALLBACK(filter_handoff_callback), this,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
  queue1 = makeElement("queue", "queue1");
  fakeSink = makeElement("fakesink", "fake_sink");

  gst_bin_add_many(GST_BIN(mainPipeline), streamSrc, audioConvert, filterCaps, queue0, filter,
                   queue1, fakeSink, nullptr);
  if (!gst_element_link_many(audioConvert, filterCaps, queue0, filter, queue1, fakeSink, nullptr)) {
    exitWithFailure("mainPipeline: Failed to link elements in the pipeline");
  }
  g_signal_connect_data(streamSrc, "pad-added", G_CALLBACK(srcNewPad_callback), this,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  return 0;
}

int StreamRecorder::bus_callback(GstBus* /*bus*/, GstMessage* message, void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      console::out("End of stream");
      recorder->sourceEnded();
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      g_free(debug);
      console::err(std::string("Error: ") + error->message);
      g_error_free(error);
      recorder->sourceEnded();
      break;
    }
    default:
      break;
  }
  return TRUE;
}

// A live network source that ended or failed is connected again after a
// growing delay; a file, or a source whose length GStreamer knows, is done,
// so that the same audio is not recorded twice. One failure often brings
// several messages: they schedule one reconnect.
void StreamRecorder::sourceEnded() {
  if (!reconnects || reconnectTimer != 0) return;
  if (sourceIsFinite()) {
    reconnects = false;
    return;
  }
  bool audioFlowed = lastAudio.load(std::memory_order_relaxed) > connectedAt;
  unsigned seconds = retryDelay.next(audioFlowed);
  console::out("reconnecting in " + std::to_string(seconds) + " s");
  reconnectTimer = g_timeout_add(seconds * 1000, reconnect_callback, this);
}

// A podcast file over HTTP has a duration; a live stream has none.
bool StreamRecorder::sourceIsFinite() const {
  gint64 duration = -1;
  return gst_element_query_duration(mainPipeline, GST_FORMAT_TIME, &duration) && duration > 0;
}

bool StreamRecorder::streamIsQuiet() const {
  gint64 idle = g_get_monotonic_time() - lastAudio.load(std::memory_order_relaxed);
  return idle >= kQuietMicros && !writeGate.busy();
}

// Runs on the main loop; stopping the pipeline there waits for the streaming
// threads, which never change its state themselves.
int StreamRecorder::reconnect_callback(void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  recorder->reconnectTimer = 0;
  if (recorder->streamIsQuiet()) {
    recorder->connect(recorder->sourceUri);
  } else {
    recorder->reconnectTimer = g_timeout_add(kQuietPollMillis, reconnect_callback, recorder);
  }
  return G_SOURCE_REMOVE;
}

int StreamRecorder::connect(const char* uri) {
  disconnect();
  console::out(std::string("connecting to ") + uri);
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  connectedAt = g_get_monotonic_time();
  g_object_set(streamSrc, "uri", uri, nullptr);
  gst_element_link(streamSrc, audioConvert);
  gst_element_set_state(mainPipeline, GST_STATE_PLAYING);
  return 0;
}

// Stops the pipeline before unlinking, so that no block in flight meets an
// unlinked pad.
int StreamRecorder::disconnect() {
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  gst_element_unlink(streamSrc, audioConvert);
  return 0;
}

// A fatal failure on a streaming thread: the segment being written, if any,
// is published first.
void StreamRecorder::exitAfterSegment(const std::string& message) {
  console::err(message);
  finishSegmentBeingWritten(writeGate);
  _exit(1);
}

// Links the first raw-audio pad of the source to the converter; anything
// that is not raw audio stays unlinked.
void StreamRecorder::srcNewPad_callback(GstElement* element, GstPad* pad, void* data) {
  std::string padName = objectName(pad);
  console::out(objectName(element) + " adding pad.." + padName);
  console::out("Pad Name: " + padName);

  Caps new_pad_caps(gst_pad_query_caps(pad, /*filter=*/nullptr));
  std::string new_pad_type = mediaType(new_pad_caps.get());
  if (!g_str_has_prefix(new_pad_type.c_str(), "audio/x-raw")) return;
  console::out("linking " + new_pad_type);

  auto* recorder = static_cast<StreamRecorder*>(data);
  GstElement* nextElement = recorder->audioConvert;
  Pad sinkpad(gst_element_get_static_pad(nextElement, "sink"));
  if (!formatFits(pad, sinkpad.get()) || gst_pad_link(pad, sinkpad.get()) < GST_PAD_LINK_OK) {
    recorder->exitAfterSegment("\tType is " + new_pad_type + " but link failed.");
  }
  console::out("\tLink succeeded " + new_pad_type);
}

void StreamRecorder::printCaps(GstPad* pad) {
  Caps padCaps(gst_pad_query_caps(pad, /*filter=*/nullptr));
  guint nCaps = gst_caps_get_size(padCaps.get());
  console::out(std::to_string(nCaps) + " capabilities detected");
  GText text(gst_caps_to_string(padCaps.get()));
  console::out(text.get());
  for (guint i = 0; i < nCaps; ++i) {
    GstStructure* structure = gst_caps_get_structure(padCaps.get(), i);
    console::out(" Capability: " + std::to_string(i));
    console::out(std::string(gst_structure_get_name(structure)) +
                 ": fields = " + std::to_string(gst_structure_n_fields(structure)));
  }
}
