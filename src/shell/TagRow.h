#pragma once

// The texts of one row of the tag list: what the window shows of a tag.
// Kept apart from the widgets so that the rules can be read (and tested)
// as the table they are.

#include <array>
#include <string>

class CTAG;

// Columns of the tag list, in order.
enum TagColumn : int {
  COL_TAG_NAME = 0,
  COL_DESCRIPTION,
  COL_VALUE,
  COL_STATUS,
  COL_CHANNEL,
  COL_QUALITY,
  COL_ACCESS,
  COL_UNIT,
  COL_TYPE,
  COL_ACTIVE_TAG,
  TAG_COLUMN_COUNT
};

struct TagRowTexts {
  std::array<std::string, TAG_COLUMN_COUNT> cells;
  // False for a negative channel index: a refresh then leaves the channel
  // cell as it was.
  bool hasChannel = true;
};

// The ten texts of a tag's row. The tag must be kept alive by the caller
// (a shared_ptr taken from its node's list).
TagRowTexts FormatTagRowTexts(CTAG& tag);

// The parts of the row, for the table tests.
std::string TagValueText(CTAG& tag);
std::string TagStatusText(CTAG& tag);
const char* AccessRightText(int accessRight);
const char* TagTypeText(int dataType);
