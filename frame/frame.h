// The common frame of the three main windows as plain fields, and the handlers
// of its buttons ("Nahrát data", "Zobrazit", "Filtrovat", "Načíst HDR").
#pragma once

#include <functional>
#include <string>

#include "core/data.h"
#include "frame/fields.h"
#include "frame/host.h"
#include "core/picture.h"

namespace forest {

enum class Program { Treespot, Crownflood, Crowngrow };

struct FrameFields {
    IntField SpinEdit1{0, RASTER_SIZE_LIMIT, 400};  // "X"
    IntField SpinEdit2{0, RASTER_SIZE_LIMIT, 400};  // "Y"
    RadioGroup showRadio{{"zdrojová data", "filtrovaná data"}, -1};
    RadioGroup filtrRadio{{"gauss 3-1", "gauss 7-2", "median 3", "median 5", "median 7"}, 0};
    MemoField Memo1{{"sem se načte hlavičkový soubor"}};
    Picture Image1;  // the picture of the raster view
};

// Loads a raster of SpinEdit1 x SpinEdit2 cells (the batch loader). On any
// failure NX, NY and OBR1 keep what they held.
void OTEVIRANI(CoreData& data, const FrameFields& fields, const std::string& path);
// "Nahrát data": open dialog, load, select "zdrojová data".
void Button1Click(CoreData& data, FrameFields& fields, Host& host);
// "Zobrazit": grey picture of the raster chosen in showRadio.
void Button2Click(const CoreData& data, FrameFields& fields);
// "Filtrovat": OBR2 from OBR1 with the kernel of filtrRadio.
void Button3Click(CoreData& data, FrameFields& fields);
// "Načíst HDR": the header text into the memo.
void Button15Click(FrameFields& fields, Host& host);

// "Uložit výsledek": the save dialog, then save(base name) once the host
// allows the pair to be written (a window asks before replacing one). A
// cancelled dialog or a "no" writes nothing.
void saveResultWithDialog(Host& host, const std::function<void(const std::string& baseName)>& save);

// The help window's text of each program, one entry per line.
const std::vector<std::string>& helpText(Program program);

}  // namespace forest
