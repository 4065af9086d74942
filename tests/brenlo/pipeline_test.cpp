// The capture pipeline in process: assembly, format caps, bus watch, pad
// linking, caps report and the handoff into the segment buffer.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"

using Peer = StreamRecorderTestPeer;
using namespace testsupport;

namespace {

// Each test gets a recorder whose pipeline is assembled but not started. The helpers feed it
// hand-made pads as its source would and read back what was linked and printed.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    // Holds back whatever assembly prints. It ends with SetUp, so the tests can start captures of
    // their own.
    OutputCapture quiet;
    recorder_ = Peer::assembled(1);
  }

  // Returns a borrowed pointer, or nullptr when no element has that name. It is valid only while
  // recorder_ keeps the pipeline, and callers must not unref it.
  GstElement* element(const char* name) {
    GstElement* found = gst_bin_get_by_name(GST_BIN(Peer::pipeline(*recorder_)), name);
    if (found != nullptr) gst_object_unref(found);  // the pipeline keeps it alive
    return found;
  }

  // A free pad whose caps queries answer `caps`.
  static GstPad* padWithCaps(const char* name, GstCaps* caps) {
    // A pad without current caps answers a caps query from its template, so the template is all
    // that is needed to fake a decoded stream. The helper takes over the caller's reference to
    // `caps`; the caller owns the returned pad and must unref it.
    GstPadTemplate* templ = gst_pad_template_new("src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, caps);
    GstPad* pad = gst_pad_new_from_template(templ, name);
    gst_object_unref(templ);
    gst_caps_unref(caps);
    return pad;
  }
  static GstPad* padWithCaps(const char* name, const char* caps) {
    return padWithCaps(name, gst_caps_from_string(caps));
  }

  // Runs the pad handler and returns what it wrote to stdout, while expecting nothing on stderr.
  // It suits pads the handler survives: the exit tests call Peer::newPad directly for the fatal
  // pad, because their pattern is matched against stderr.
  std::string newPad(GstPad* pad) {
    OutputCapture capture;
    Peer::newPad(*recorder_, Peer::source(*recorder_), pad);
    capture.stop();
    EXPECT_EQ("", capture.err());
    return capture.out();
  }

  bool converterLinked() {
    GstPad* sink = gst_element_get_static_pad(Peer::converter(*recorder_), "sink");
    bool linked = gst_pad_is_linked(sink);
    gst_object_unref(sink);
    return linked;
  }

  // Empty until SetUp. GoogleTest builds a new fixture for each test, so a converter linked in one
  // test is free again in the next.
  Peer::Recorder recorder_;
};

TEST_F(Pipeline, HoldsTheSevenElementsLinkedInOrderAndStaysNull) {
  GstElement* pipeline = Peer::pipeline(*recorder_);
  EXPECT_STREQ("stream-recorder", GST_OBJECT_NAME(pipeline));
  // The source plus the six elements of `chain`. The count catches an extra element that the walk
  // by name below would not notice.
  EXPECT_EQ(7u, GST_BIN_NUMCHILDREN(GST_BIN(pipeline)));

  // Element name and factory name, in stream order. The source is left out because its pad appears
  // only once a stream is known, so it has no link to check here.
  const std::vector<std::pair<const char*, const char*>> chain = {
      {"audio_convert", "audioconvert"}, {"filter_cap", "capsfilter"}, {"queue0", "queue"},
      {"audio_filter", "identity"},      {"queue1", "queue"},          {"fake_sink", "fakesink"}};
  GstElement* source = element("stream_source");
  ASSERT_NE(nullptr, source);
  EXPECT_STREQ("uridecodebin", GST_OBJECT_NAME(gst_element_get_factory(source)));
  for (size_t i = 0; i < chain.size(); ++i) {
    GstElement* current = element(chain[i].first);
    ASSERT_NE(nullptr, current) << chain[i].first;
    EXPECT_STREQ(chain[i].second, GST_OBJECT_NAME(gst_element_get_factory(current)));
    // The sink is last and has no src pad to follow.
    if (i + 1 == chain.size()) break;
    GstPad* src = gst_element_get_static_pad(current, "src");
    GstPad* peer = gst_pad_get_peer(src);
    ASSERT_NE(nullptr, peer) << chain[i].first << " is not linked";
    // The peer pad belongs to the next element, so its parent's name proves the order and not
    // merely that something is linked.
    EXPECT_STREQ(chain[i + 1].first, GST_OBJECT_NAME(GST_OBJECT_PARENT(peer)));
    gst_object_unref(peer);
    gst_object_unref(src);
  }

  // The source has no pad yet and the converter's sink pad is free.
  EXPECT_EQ(0u, source->numsrcpads);
  EXPECT_FALSE(converterLinked());
  GstState state = GST_STATE_VOID_PENDING;
  // A timeout of 0 reads the state without waiting for a change to finish.
  gst_element_get_state(pipeline, &state, nullptr, 0);
  EXPECT_EQ(GST_STATE_NULL, state);
}

TEST_F(Pipeline, FormatCapsAreMonoS16LeAt44100InFieldOrder) {
  GstCaps* caps = nullptr;
  // g_object_get hands out a new reference to the caps, which is dropped at the end of the test.
  g_object_get(element("filter_cap"), "caps", &caps, nullptr);
  ASSERT_NE(nullptr, caps);
  ASSERT_EQ(1u, gst_caps_get_size(caps));
  GstStructure* s = gst_caps_get_structure(caps, 0);
  EXPECT_STREQ("audio/x-raw", gst_structure_get_name(s));
  ASSERT_EQ(5, gst_structure_n_fields(s));
  const std::vector<std::pair<const char*, GType>> fields = {{"channels", G_TYPE_INT},
                                                             {"rate", G_TYPE_INT},
                                                             {"format", G_TYPE_STRING},
                                                             {"signed", G_TYPE_BOOLEAN},
                                                             {"endianness", G_TYPE_INT}};
  for (guint i = 0; i < fields.size(); ++i) {
    // Looked up by index, so the same fields in another order fail.
    EXPECT_STREQ(fields[i].first, gst_structure_nth_field_name(s, i));
    EXPECT_EQ(fields[i].second, gst_structure_get_field_type(s, fields[i].first));
  }
  // The getters leave their target untouched when a field is missing or of another type, so these
  // zeros make the checks below fail in that case.
  int channels = 0, rate = 0, endianness = 0;
  gboolean isSigned = FALSE;
  gst_structure_get_int(s, "channels", &channels);
  gst_structure_get_int(s, "rate", &rate);
  gst_structure_get_int(s, "endianness", &endianness);
  gst_structure_get_boolean(s, "signed", &isSigned);
  EXPECT_EQ(1, channels);
  EXPECT_EQ(44100, rate);
  EXPECT_STREQ("S16LE", gst_structure_get_string(s, "format"));
  EXPECT_TRUE(isSigned);
  EXPECT_EQ(1234, endianness);
  gst_caps_unref(caps);
}

// ---- bus watch ------------------------------------------------------------

struct BusCase {
  const char* name;
  // A function rather than a ready message: parameter values are made before the test body calls
  // gst_init, and the message must be created after it.
  GstMessage* (*make)();
  const char* out;
  const char* err;
};

GstMessage* errorMessage() {
  // The message keeps its own copy of the error, so the original is freed here. The debug text is
  // there to show that it is not printed: the expected output holds only "cannot decode".
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "cannot decode");
  GstMessage* message = gst_message_new_error(nullptr, error, "debug detail stays out");
  g_error_free(error);
  return message;
}
GstMessage* warningMessage() {
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "a warning");
  GstMessage* message = gst_message_new_warning(nullptr, error, "debug");
  g_error_free(error);
  return message;
}

void PrintTo(const BusCase& c, std::ostream* os) {
  *os << c.name;
}

class BusWatch : public ::testing::TestWithParam<BusCase> {};

// Calls the bus callback directly, without a main loop. TRUE keeps a GLib watch installed; FALSE
// would remove it after the first message, and later errors would go unreported.
TEST_P(BusWatch, ReportsOnlyEndOfStreamAndErrorsAndStaysInstalled) {
  gst_init(nullptr, nullptr);
  Peer::Recorder recorder;
  {
    // The inner scope ends this capture before the next begins, so assembly output cannot mix with
    // the text compared below.
    OutputCapture quiet;
    recorder = Peer::assembled(1);
  }
  GstMessage* message = GetParam().make();
  OutputCapture capture;
  EXPECT_EQ(TRUE, Peer::busCallback(*recorder, message));
  capture.stop();
  gst_message_unref(message);
  EXPECT_EQ(GetParam().out, capture.out());
  EXPECT_EQ(GetParam().err, capture.err());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BusWatch,
    ::testing::Values(
        BusCase{"eos", [] { return gst_message_new_eos(nullptr); }, "End of stream\n", ""},
        BusCase{"error", errorMessage, "", "Error: cannot decode\n"},
        BusCase{"warning", warningMessage, "", ""},
        BusCase{"state",
                [] {
                  return gst_message_new_state_changed(nullptr, GST_STATE_NULL, GST_STATE_READY,
                                                       GST_STATE_PLAYING);
                },
                "", ""},
        BusCase{"tag", [] { return gst_message_new_tag(nullptr, gst_tag_list_new_empty()); }, "",
                ""},
        BusCase{"buffering", [] { return gst_message_new_buffering(nullptr, 50); }, "", ""},
        BusCase{"stream_start", [] { return gst_message_new_stream_start(nullptr); }, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pad linking ----------------------------------------------------------

TEST_F(Pipeline, RawAudioPadIsLinkedToTheConverter) {
  GstPad* pad = padWithCaps("src_0",
                            "audio/x-raw, format=S16LE, rate=44100, channels=1, "
                            "layout=interleaved");
  EXPECT_EQ(
      "stream_source adding pad..src_0\nPad Name: src_0\nlinking audio/x-raw\n"
      "\tLink succeeded audio/x-raw\n",
      newPad(pad));
  EXPECT_TRUE(converterLinked());
  EXPECT_TRUE(gst_pad_is_linked(pad));
  // GST_PAD_PEER reads the peer without taking a reference, so only `pad` itself has to be
  // released.
  gst_pad_unlink(pad, GST_PAD_PEER(pad));
  gst_object_unref(pad);
}

struct IgnoredPad {
  const char* name;
  const char* caps;  // nullptr: caps with no structure
};

void PrintTo(const IgnoredPad& c, std::ostream* os) {
  *os << c.name;
}

class PadNotAudio : public Pipeline, public ::testing::WithParamInterface<IgnoredPad> {};

TEST_P(PadNotAudio, StaysUnlinkedAfterTheTwoNameLines) {
  // gst_caps_from_string needs a string, so the nullptr case builds caps with zero structures
  // instead, for a handler that must not read a first structure.
  GstCaps* caps = GetParam().caps ? gst_caps_from_string(GetParam().caps) : gst_caps_new_empty();
  GstPad* pad = padWithCaps("src_1", caps);
  EXPECT_EQ("stream_source adding pad..src_1\nPad Name: src_1\n", newPad(pad));
  EXPECT_FALSE(gst_pad_is_linked(pad));
  EXPECT_FALSE(converterLinked());
  gst_object_unref(pad);
}

// "audio/mpeg" is the close case: it shares "audio/" with raw audio but not the whole
// "audio/x-raw".
INSTANTIATE_TEST_SUITE_P(Types, PadNotAudio,
                         ::testing::Values(IgnoredPad{"video", "video/x-raw, format=I420"},
                                           IgnoredPad{"subtitles", "text/x-raw, format=utf8"},
                                           IgnoredPad{"compressed_audio", "audio/mpeg"},
                                           IgnoredPad{"empty", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second raw-audio pad finds the converter taken: the process ends with 1.
TEST_F(Pipeline, SecondRawAudioPadEndsTheProcess) {
  // The threadsafe style runs the test again in a fresh process up to the EXPECT_EXIT, instead of
  // continuing in a bare fork, which would lack GStreamer's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* raw = "audio/x-raw, format=S16LE, rate=44100, channels=1, layout=interleaved";
  GstPad* first = padWithCaps("src_0", raw);
  GstPad* second = padWithCaps("src_1", raw);
  // Takes the converter's only sink pad. Its output is captured, so the pattern below, anchored at
  // both ends, sees only what the second pad causes.
  newPad(first);
  EXPECT_EXIT(Peer::newPad(*recorder_, Peer::source(*recorder_), second),
              ::testing::ExitedWithCode(1),
              "^\tType is audio/x-raw but link failed.\n"
              "  cause: the stream has a second audio track; brenlo records a single one\n$");
  // The second pad was tried only in the child process; here just the first is linked.
  gst_pad_unlink(first, GST_PAD_PEER(first));
  gst_object_unref(first);
  gst_object_unref(second);
}

// The type test is a prefix test: "audio/x-rawpcm" counts as raw audio, so a
// link is tried, and its format does not fit the converter.
TEST_F(Pipeline, MediaTypeIsMatchedByPrefix) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first 11 characters are "audio/x-raw", which is enough to pass the type test. The
  // converter is still free, so the reported cause is the format and not a second track.
  GstPad* pad = padWithCaps("src_0", "audio/x-rawpcm, width=16");
  EXPECT_EXIT(
      Peer::newPad(*recorder_, Peer::source(*recorder_), pad), ::testing::ExitedWithCode(1),
      "^\tType is audio/x-rawpcm but link failed.\n"
      "  cause: its format does not fit the converter: audio/x-rawpcm, width=\\(int\\)16\n$");
  gst_object_unref(pad);
}

// ---- caps report ----------------------------------------------------------

TEST_F(Pipeline, PrintCapsListsEveryStructure) {
  GstPad* pad =
      padWithCaps("src_0", "audio/x-raw, rate=44100, channels=1; audio/x-alaw, rate=8000");
  OutputCapture capture;
  Peer::printCaps(*recorder_, pad);
  capture.stop();
  // Fields are counted without the media type: rate and channels make 2 for the first structure,
  // rate alone makes 1 for the second.
  EXPECT_EQ(
      "2 capabilities detected\n"
      "audio/x-raw, rate=(int)44100, channels=(int)1; audio/x-alaw, rate=(int)8000\n"
      " Capability: 0\naudio/x-raw: fields = 2\n"
      " Capability: 1\naudio/x-alaw: fields = 1\n",
      capture.out());
  gst_object_unref(pad);
}

TEST_F(Pipeline, PrintCapsOfEmptyCaps) {
  GstPad* pad = padWithCaps("src_0", gst_caps_new_empty());
  OutputCapture capture;
  Peer::printCaps(*recorder_, pad);
  capture.stop();
  // Empty caps print as "EMPTY", and with no structures no "Capability" line follows.
  EXPECT_EQ("0 capabilities detected\nEMPTY\n", capture.out());
  gst_object_unref(pad);
}

// ---- end to end in process ------------------------------------------------

// Every buffer that passes the identity element lands in the segment buffer:
// full segments become files, the rest waits in the buffer.
TEST_F(Pipeline, DecodedAudioReachesTheSegmentBuffer) {
  TempDir dir;
  WorkingDir cwd(dir.path());
  // 99856 samples: two full segments of 44928 and 10000 left over.
  std::vector<int16_t> samples = testSamples(44928 * 2 + 10000, 31);
  writeWav(dir.path() / "in.wav", samples, 44100, 1);

  OutputCapture capture;
  Peer::connect(*recorder_, fileUri(dir.path() / "in.wav").c_str());
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(Peer::pipeline(*recorder_)));
  // No main loop runs, so the test takes the message from the bus itself; other kinds are
  // discarded, and after 30 s the result is null. End of stream is posted once the sink has
  // received it, behind all buffers, so each has passed the identity element by then.
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  capture.stop();
  ASSERT_NE(nullptr, message) << capture.out() << capture.err();
  EXPECT_EQ(GST_MESSAGE_EOS, GST_MESSAGE_TYPE(message));
  gst_message_unref(message);
  gst_object_unref(bus);

  auto files = segmentFiles(dir.path());
  // Exactly two: end of stream alone must not write the remainder as a third file here.
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 2 * 44928),
            joinedSegments(dir.path()));
  // 10000 samples of 2 bytes each. The assertion stops the test before the next check reads 20000
  // bytes from a buffer that holds another amount.
  ASSERT_EQ(20000u, Peer::nBytes(*recorder_));
  EXPECT_EQ(toBytes(std::vector<int16_t>(samples.end() - 10000, samples.end())),
            std::vector<unsigned char>(Peer::audioBuffer(*recorder_),
                                       Peer::audioBuffer(*recorder_) + 20000));
}

}  // namespace
