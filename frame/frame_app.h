// What every program's application object has: its process-wide data, its
// window fields, the host window, and the handlers of the common frame.
#pragma once

#include <string>

#include "frame/frame.h"
#include "frame/host.h"

namespace forest {

template <typename DataT, typename FieldsT>
class FrameApp {
public:
    explicit FrameApp(Host& windowHost) : host(windowHost) {}

    DataT data;
    FieldsT fields;
    Host& host;

    void Button1Click() { forest::Button1Click(data, fields, host); }   // "Nahrát data"
    void Button2Click() { forest::Button2Click(data, fields); }         // "Zobrazit"
    void Button3Click()  // "Filtrovat"
    {
        forest::Button3Click(data, fields);
        host.replaced(Replaced::Filtered);
    }
    void Button15Click() { forest::Button15Click(fields, host); }       // "Načíst HDR"
    void OTEVIRANI(const std::string& path)
    {
        forest::OTEVIRANI(data, fields, path);
        host.replaced(Replaced::Loaded);
    }
};

}  // namespace forest
