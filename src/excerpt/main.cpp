// brenlo-excerpt [OPTIONS] FOLDER FROM TO OUT: cuts the air time from FROM
// to TO out of a station's folder of segments, sample-exact across segment
// boundaries and gaps, into a FLAC or WAV file (or standard output).
#include "ExcerptCommand.h"

int main(int argc, char** argv) {
  return runExcerptCommand(argc, argv);
}
