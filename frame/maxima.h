// The maxima list: its sort and its text file.
#pragma once

#include <string>

#include "core/data.h"
#include "frame/frame.h"
#include "core/picture.h"

namespace forest {

// Sorts list[lo..hi] by FLTH, highest first. The order of equal heights is the
// one this partition scheme produces and is part of the behaviour: crowns are
// numbered in list order.
void QUICKMAXSORT(TMAXIMUM* list, int lo, int hi);

// The maxima text file: header line, then X, Y, REALX, REALY, REALH, FLTH per
// entry, TAB-separated, CR LF line ends, reals with the user's separator.
void UKLADANIMAXIM(const CoreData& data, const std::string& path);
// "Export do txt": save dialog, then UKLADANIMAXIM.
void Button14Click(const CoreData& data, Host& host);

// Reads a maxima text file: the first line is ignored, lines without a TAB are
// skipped, X and Y come from the first two columns, REALH and FLTH from OBR1 and
// OBR2; the list is sorted and its tops painted red. On any failure the list
// keeps what it held and nothing is painted.
void OTVIRANIMAXIM(CoreData& data, FrameFields& fields, const std::string& path);
// "Maxima z txt": open dialog, then OTVIRANIMAXIM.
void readMaximaWithDialog(CoreData& data, FrameFields& fields, Host& host);

// Paints the tops of entries 0..POCETLM-1 pure red.
void paintMaxima(const CoreData& data, Picture& picture);

}  // namespace forest
