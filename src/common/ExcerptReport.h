// What an excerpt holds, for people (lines for standard error) and for
// scripts (one JSON object): each segment used with the sample range taken,
// each gap with its air time and length, the sample count and MD5, and how
// accurate its start is.
#ifndef BRENLO_EXCERPT_REPORT_H
#define BRENLO_EXCERPT_REPORT_H

#include <string>
#include <vector>

#include "Excerpt.h"

// Every gap of the excerpt: the plan's and the damage found while reading,
// in air-time order.
std::vector<ExcerptGap> excerptGaps(const ExcerptPlan& plan, const std::vector<ReadDamage>& damage);

// Lines, each with its line end; times shown in `zone` (AirTime.h).
std::string excerptReportText(const ExcerptPlan& plan, const std::vector<ReadDamage>& damage,
                              const ExcerptOutput& output, const std::string& zone);
// One JSON object and a line end; times in UTC.
std::string excerptReportJson(const ExcerptPlan& plan, const std::vector<ReadDamage>& damage,
                              const ExcerptOutput& output);

#endif
