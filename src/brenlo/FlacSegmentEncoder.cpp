#include "FlacSegmentEncoder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "Console.h"
#include "FailureReport.h"
#include "FlacSegmentFormat.h"
#include "PcmFormat.h"
#include "SegmentFile.h"

namespace {

using Encoder = FlacEncoderHandle;
using Metadata = FlacMetadataHandle;

// Where libFLAC writes a segment, and the errno of the first write that failed.
struct Sink {
  FILE* file;
  int error = 0;
};

FLAC__StreamEncoderWriteStatus writeToFile(const FLAC__StreamEncoder* /*encoder*/,
                                           const FLAC__byte buffer[], size_t bytes,
                                           uint32_t /*samples*/, uint32_t /*current_frame*/,
                                           void* client_data) {
  auto* sink = static_cast<Sink*>(client_data);
  if (std::fwrite(buffer, 1, bytes, sink->file) == bytes)
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  if (sink->error == 0) sink->error = errno;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

FLAC__StreamEncoderSeekStatus seekInFile(const FLAC__StreamEncoder* /*encoder*/,
                                         FLAC__uint64 absolute_byte_offset, void* client_data) {
  auto* sink = static_cast<Sink*>(client_data);
  // The seek flushes what was written before it, so a full disk may show here.
  if (fseeko(sink->file, static_cast<off_t>(absolute_byte_offset), SEEK_SET) == 0) {
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  if (sink->error == 0) sink->error = errno;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderTellStatus tellInFile(const FLAC__StreamEncoder* /*encoder*/,
                                         FLAC__uint64* absolute_byte_offset, void* client_data) {
  off_t position = ftello(static_cast<Sink*>(client_data)->file);
  if (position < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
  *absolute_byte_offset = static_cast<FLAC__uint64>(position);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Starts the stream on the segment's unpublished file. A file that could not
// be made fails as libFLAC's own file opening does.
FLAC__bool openSegmentStream(FLAC__StreamEncoder* encoder, Sink* sink) {
  FLAC__StreamEncoderInitStatus init_status = FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR;
  if (sink->file != nullptr) {
    init_status = FLAC__stream_encoder_init_stream(encoder, writeToFile, seekInFile, tellInFile,
                                                   /*metadata_callback=*/nullptr, sink);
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

// Settings, tags and the stream on `sink`; false when any of them failed.
FLAC__bool startSegment(FLAC__StreamEncoder* encoder, uint32_t nBytes, Metadata& comments,
                        Metadata& padding, Sink* sink) {
  FLAC__bool ok = configureSegmentEncoder(encoder, nBytes / 2);
  if (ok) ok = attachSegmentMetadata(encoder, comments, padding);
  if (ok) ok = openSegmentStream(encoder, sink);
  return ok;
}

// Submits the samples of a started segment, or says that encoding never
// started.
FLAC__bool feedSegment(FLAC__StreamEncoder* encoder, FLAC__bool started, const unsigned char* audio,
                       uint32_t nBytes) {
  std::unique_ptr<FLAC__int32[]> pcm(new (std::nothrow) FLAC__int32[kFrameSamples / 2]);
  if (started && !pcm) {
    console::err("ERROR: allocating sample buffers");
    started = false;
  }
  if (!started) {
    console::out("-ERROR-", console::Priority::error);
    return false;
  }
  return submitSegment(encoder, audio, nBytes, pcm.get());
}

// The folder's part in a failure: the file that could not be made, or the
// write (or the file's sync or naming) that failed.
FolderFailure folderFailure(const SegmentFile& file, const Sink& sink) {
  FolderFailure failure;
  if (sink.file == nullptr && file.error() != 0) {
    failure.error = file.error();
    failure.creating = true;
  } else if (sink.error != 0 || file.error() != 0) {
    failure.error = sink.error ? sink.error : file.error();
  }
  return failure;
}

// A failure that the system gave a reason for, the file's or a write's, ends
// with the folder and that reason, unless the caller says it.
void reportOutcome(const FLAC__StreamEncoder* encoder, FLAC__bool ok, const FolderFailure& failure,
                   bool sayCause) {
  console::Priority priority = ok ? console::Priority::info : console::Priority::error;
  console::err(std::string("encoding: ") + (ok ? "succeeded" : "FAILED"), priority);
  console::err(std::string("   state: ") +
                   FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)],
               priority);
  if (ok || !sayCause || failure.error == 0) return;
  console::err(causeLine(folderFailureCause(failure.creating, failure.error)));
}

// One segment through libFLAC into `sink`'s stream.
FLAC__bool encodeInto(FLAC__StreamEncoder* encoder, const unsigned char* audio, uint32_t nBytes,
                      Sink* sink) {
  // Deleted before the encoder's end, and only after finish has written them.
  Metadata comments;
  Metadata padding;
  FLAC__bool ok = startSegment(encoder, nBytes, comments, padding, sink);
  ok = feedSegment(encoder, ok, audio, nBytes);
  ok &= FLAC__stream_encoder_finish(encoder);
  return ok;
}

// A growing buffer that libFLAC can seek back in, as in a file, so that it
// finishes STREAMINFO there too.
struct MemorySink {
  std::string bytes;
  size_t position = 0;
};

FLAC__StreamEncoderWriteStatus writeToMemory(const FLAC__StreamEncoder* /*encoder*/,
                                             const FLAC__byte buffer[], size_t bytes,
                                             uint32_t /*samples*/, uint32_t /*current_frame*/,
                                             void* client_data) {
  auto* sink = static_cast<MemorySink*>(client_data);
  try {
    if (sink->position + bytes > sink->bytes.size()) sink->bytes.resize(sink->position + bytes);
  } catch (const std::bad_alloc&) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  sink->bytes.replace(sink->position, bytes, reinterpret_cast<const char*>(buffer), bytes);
  sink->position += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seekInMemory(const FLAC__StreamEncoder* /*encoder*/,
                                           FLAC__uint64 absolute_byte_offset, void* client_data) {
  auto* sink = static_cast<MemorySink*>(client_data);
  if (absolute_byte_offset > sink->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  sink->position = static_cast<size_t>(absolute_byte_offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tellInMemory(const FLAC__StreamEncoder* /*encoder*/,
                                           FLAC__uint64* absolute_byte_offset, void* client_data) {
  *absolute_byte_offset = static_cast<MemorySink*>(client_data)->position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

}  // namespace

int encodeFlacSegment(const unsigned char* audio, uint32_t nBytes, std::time_t second,
                      std::string* published, FolderFailure* failure) {
  // Declared first, so that the file outlives the encoder that writes it.
  SegmentFile file;
  Encoder encoder(FLAC__stream_encoder_new());
  if (!encoder) {
    console::err("ERROR: allocating encoder");
    return 1;
  }
  Sink sink{file.stream()};
  FLAC__bool ok = encodeInto(encoder.get(), audio, nBytes, &sink);
  // Only a segment that is whole and on disk gets a name; any other is discarded.
  std::string name;
  if (ok) name = file.publish(second, ".flac");
  ok = ok && !name.empty();
  if (published != nullptr) *published = name;
  FolderFailure refused = ok ? FolderFailure() : folderFailure(file, sink);
  if (failure != nullptr) *failure = refused;
  reportOutcome(encoder.get(), ok, refused, failure == nullptr);
  if (ok && file.folderSyncError() != 0) {
    console::err(folderSyncLine(name, file.folderSyncError()), console::Priority::warning);
  }
  return 0;
}

std::string encodeFlacToMemory(const unsigned char* audio, uint32_t nBytes) {
  Encoder encoder(FLAC__stream_encoder_new());
  if (!encoder) return "";
  MemorySink sink;
  Metadata comments;
  Metadata padding;
  FLAC__bool ok = configureSegmentEncoder(encoder.get(), nBytes / 2);
  if (ok) ok = attachSegmentMetadata(encoder.get(), comments, padding);
  if (ok) {
    ok = FLAC__stream_encoder_init_stream(encoder.get(), writeToMemory, seekInMemory, tellInMemory,
                                          /*metadata_callback=*/nullptr,
                                          &sink) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  }
  ok = feedSegment(encoder.get(), ok, audio, nBytes);
  ok &= FLAC__stream_encoder_finish(encoder.get());
  return ok ? sink.bytes : "";
}

std::string publishEncodedSegment(const std::string& flac, std::time_t second,
                                  FolderFailure& failure) {
  SegmentFile file;
  Sink sink{file.stream()};
  failure = FolderFailure();
  if (sink.file != nullptr && std::fwrite(flac.data(), 1, flac.size(), sink.file) != flac.size()) {
    sink.error = errno;
  }
  std::string name;
  if (sink.file != nullptr && sink.error == 0) name = file.publish(second, ".flac");
  if (name.empty()) {
    failure = folderFailure(file, sink);
    if (failure.error == 0) failure.error = EIO;  // refused without a reason
  }
  return name;
}
