#include "StreamRecorder.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include "DecoderPreference.h"

namespace {

constexpr int kSampleRate = 44100;
constexpr int kFrameSamples = 1152;
constexpr int kFrameBytes = kFrameSamples * 2;
constexpr int kMinSeconds = 1;
// The largest duration whose segment stays below 2^31 bytes.
constexpr int kMaxSeconds = 24347;
constexpr int kPaddingBytes = 1234;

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

// Ends the process from any thread: _exit runs no destructors that a
// streaming thread could still be using.
[[noreturn]] void exitWithFailure(const std::string& message) {
  std::cout.flush();
  std::cerr << message << std::endl;
  std::fflush(nullptr);
  _exit(1);
}

// ---- segment file names -------------------------------------------------

std::string segmentFileName(std::time_t second, unsigned long long suffix, const char* extension) {
  std::string name = std::to_string(static_cast<long long>(second));
  if (suffix != 0) name += "-" + std::to_string(suffix);
  return name + extension;
}

struct SegmentName {
  std::string name;
  bool reserved;  // the file now exists, empty, created by us
};

// Picks the first free name of T, T-1, T-2, ... and creates it exclusively, so
// that no existing file, even one another process made, is ever replaced.
SegmentName reserveSegmentName(std::time_t second, const char* extension) {
  for (unsigned long long suffix = 0;; ++suffix) {
    std::string name = segmentFileName(second, suffix, extension);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return {name, true};
    }
    if (errno != EEXIST) return {name, false};
  }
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
  if (!buildTags(comments, padding)) std::fprintf(stderr, "ERROR: out of memory or tag error\n");
  if (padding) padding->length = kPaddingBytes;

  FLAC__StreamMetadata* blocks[2];
  unsigned count = 0;
  if (comments) blocks[count++] = comments.get();
  if (padding) blocks[count++] = padding.get();
  return FLAC__stream_encoder_set_metadata(encoder, count ? blocks : nullptr, count);
}

// Opens the segment file and returns its name, or an empty name when it
// cannot be opened (the empty file reserved for it is then removed).
std::string openSegmentFile(FLAC__StreamEncoder* encoder, std::time_t second) {
  SegmentName target = reserveSegmentName(second, ".flac");
  FLAC__StreamEncoderInitStatus init_status = FLAC__stream_encoder_init_file(
      encoder, target.name.c_str(), /*progress_callback=*/nullptr, /*client_data=*/nullptr);
  if (init_status == FLAC__STREAM_ENCODER_INIT_STATUS_OK) return target.name;
  std::fprintf(stderr, "ERROR: initializing encoder: %s\n",
               FLAC__StreamEncoderInitStatusString[init_status]);
  if (target.reserved) unlink(target.name.c_str());
  return "";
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

void putLittleEndian(std::ostream& out, uint32_t value, int width) {
  char bytes[4];
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out.write(bytes, width);
}

void writeWavHeader(std::ostream& out, int32_t length) {
  const int32_t channels = 1;
  const int32_t sampleRate = kSampleRate;
  out.write("RIFF", 4);
  putLittleEndian(out, length + 36, 4);
  out.write("WAVE", 4);
  out.write("fmt ", 4);
  putLittleEndian(out, 16, 4);                         // subSize
  putLittleEndian(out, 1, 2);                          // format: integer PCM
  putLittleEndian(out, channels, 2);                   // channels
  putLittleEndian(out, sampleRate, 4);                 // sampleRate
  putLittleEndian(out, sampleRate * channels * 2, 4);  // byteRate
  putLittleEndian(out, channels * 2, 2);               // blockAlign
  putLittleEndian(out, 16, 2);                         // bitsPerSample
  out.write("data", 4);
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

}  // namespace

// ---- recorder core ------------------------------------------------------

StreamRecorder::StreamRecorder(const char* source, int time) : StreamRecorder(time) {
  preferLeanerMp3Decoder();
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
      mainPipeline(nullptr) {
  if (time < kMinSeconds || time > kMaxSeconds) {
    exitWithFailure("invalid duration: " + std::to_string(time) + " (expected " +
                    std::to_string(kMinSeconds) + " to " + std::to_string(kMaxSeconds) +
                    " seconds)");
  }
  int32_t nFrames = (time * kSampleRate + kFrameSamples - 1) / kFrameSamples;
  recordTime = nFrames * kFrameSamples / kSampleRate;
  std::cout << "record time: " << recordTime << std::endl;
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
    std::cout << "ERROR: MAPPING IS NOT VALID" << std::endl;
    return 0;
  }
  static_cast<StreamRecorder*>(user_data)->addToBuffer(info.data, static_cast<int>(info.size));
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

int StreamRecorder::compressBuffer() {
  std::time_t currentTime = std::time(nullptr);

  Encoder encoder(FLAC__stream_encoder_new());
  if (!encoder) {
    std::fprintf(stderr, "ERROR: allocating encoder\n");
    return 1;
  }
  FLAC__bool ok = configureEncoder(encoder.get(), nBytes);

  // Declared after the encoder, so they are deleted before it, and only
  // after finish has written them.
  Metadata comments;
  Metadata padding;
  if (ok) ok = attachMetadata(encoder.get(), comments, padding);
  std::string fileName;
  if (ok) {
    fileName = openSegmentFile(encoder.get(), currentTime);
    ok = !fileName.empty();
  }

  std::unique_ptr<FLAC__int32[]> pcm(new (std::nothrow) FLAC__int32[kFrameSamples / 2]);
  if (ok && !pcm) {
    std::fprintf(stderr, "ERROR: allocating sample buffers\n");
    ok = false;
  }
  if (!ok) {
    std::cout << "-ERROR-" << std::endl;
  } else {
    ok = submitSegment(encoder.get(), audioBuffer, nBytes, pcm.get());
  }

  ok &= FLAC__stream_encoder_finish(encoder.get());
  // A segment that failed part-way (a full disk) would stay behind truncated,
  // its STREAMINFO claiming the whole length: it is not a segment.
  if (!ok && !fileName.empty()) unlink(fileName.c_str());
  std::fprintf(stderr, "encoding: %s\n", ok ? "succeeded" : "FAILED");
  std::fprintf(stderr, "   state: %s\n",
               FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder.get())]);
  return 0;
}

int StreamRecorder::saveWav(unsigned char* data, int length) const {
  std::cout << "saveWav:" << length << std::endl;
  if (length < 0 || length > INT32_MAX - 36) return 0;

  SegmentName target = reserveSegmentName(std::time(nullptr), ".wav");
  if (!target.reserved) return 0;
  std::ofstream myFile(target.name, std::ios::binary | std::ios::trunc);
  writeWavHeader(myFile, length);
  myFile.write(reinterpret_cast<const char*>(data), length);
  return 0;
}

// ---- capture pipeline ---------------------------------------------------

int StreamRecorder::createMainPipeline() {
  mainPipeline = gst_pipeline_new("stream-recorder");
  Bus bus(gst_pipeline_get_bus(GST_PIPELINE(mainPipeline)));
  gst_bus_add_watch(bus.get(), bus_callback, /*user_data=*/nullptr);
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

int StreamRecorder::bus_callback(GstBus* /*bus*/, GstMessage* message, void* /*user_data*/) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      std::cout << "End of stream" << std::endl;
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      g_free(debug);
      std::cerr << "Error: " << error->message << std::endl;
      g_error_free(error);
      break;
    }
    default:
      break;
  }
  return TRUE;
}

int StreamRecorder::connect(const char* uri) {
  disconnect();
  std::cout << "connecting to " << uri << std::endl;
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  g_object_set(streamSrc, "uri", uri, nullptr);
  gst_element_link(streamSrc, audioConvert);
  gst_element_set_state(mainPipeline, GST_STATE_PLAYING);
  return 0;
}

int StreamRecorder::disconnect() {
  gst_element_unlink(streamSrc, audioConvert);
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  return 0;
}

// Links the first raw-audio pad of the source to the converter; anything
// that is not raw audio stays unlinked.
void StreamRecorder::srcNewPad_callback(GstElement* element, GstPad* pad, void* data) {
  std::string padName = objectName(pad);
  std::cout << objectName(element) << " adding pad.." << padName << std::endl;
  std::cout << "Pad Name: " << padName << std::endl;

  Caps new_pad_caps(gst_pad_query_caps(pad, /*filter=*/nullptr));
  std::string new_pad_type = mediaType(new_pad_caps.get());
  if (!g_str_has_prefix(new_pad_type.c_str(), "audio/x-raw")) return;
  std::cout << "linking " << new_pad_type << std::endl;

  GstElement* nextElement = static_cast<StreamRecorder*>(data)->audioConvert;
  Pad sinkpad(gst_element_get_static_pad(nextElement, "sink"));
  if (!formatFits(pad, sinkpad.get()) || gst_pad_link(pad, sinkpad.get()) < GST_PAD_LINK_OK) {
    exitWithFailure("\tType is " + new_pad_type + " but link failed.");
  }
  std::cout << "\tLink succeeded " << new_pad_type << std::endl;
}

void StreamRecorder::printCaps(GstPad* pad) {
  Caps padCaps(gst_pad_query_caps(pad, /*filter=*/nullptr));
  guint nCaps = gst_caps_get_size(padCaps.get());
  std::cout << nCaps << " capabilities detected" << std::endl;
  GText text(gst_caps_to_string(padCaps.get()));
  std::cout << text.get() << std::endl;
  for (guint i = 0; i < nCaps; ++i) {
    GstStructure* structure = gst_caps_get_structure(padCaps.get(), i);
    std::cout << " Capability: " << i << std::endl;
    std::cout << gst_structure_get_name(structure)
              << ": fields = " << gst_structure_n_fields(structure) << std::endl;
  }
}
