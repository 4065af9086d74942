// brenlo-retention: deletes the segments that have been kept long enough,
// and keeps the legal holds that stop it.
//
//   brenlo-retention [--dry-run] [--keep DAYS] [--config DIR] [FOLDER...]
//   brenlo-retention hold FOLDER FROM TO REASON
//   brenlo-retention release FOLDER ID
//   brenlo-retention holds [FOLDER...]
//
// With no FOLDER, every station folder under /var/lib/brenlo.
#include "RetentionCommands.h"

int main(int argc, char** argv) {
  return retentionMain(argc, argv);
}
