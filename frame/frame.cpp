#include "frame/frame.h"

#include "frame/display.h"
#include "core/filters.h"
#include "core/raster_io.h"
#include "core/result_writer.h"
#include "core/textio.h"

namespace forest {

void OTEVIRANI(CoreData& data, const FrameFields& fields, const std::string& path)
{
    const std::int32_t nx = fields.SpinEdit1.get();
    const std::int32_t ny = fields.SpinEdit2.get();
    Raster raster = readRasterFile(path, nx, ny);
    data.NX = nx;
    data.NY = ny;
    data.OBR1 = std::move(raster);
}

void Button1Click(CoreData& data, FrameFields& fields, Host& host)
{
    const auto path = host.openFile();
    if (!path) return;
    OTEVIRANI(data, fields, *path);
    fields.showRadio.select(0);
    host.replaced(Replaced::Loaded);
}

void Button2Click(const CoreData& data, FrameFields& fields)
{
    const int choice = fields.showRadio.index;
    if (choice != 0 && choice != 1) {
        fields.Image1.setSize(data.NX, data.NY);
        return;
    }
    drawGrey(choice == 0 ? data.OBR1 : data.OBR2, data.NX, data.NY, fields.Image1);
}

void Button3Click(CoreData& data, FrameFields& fields)
{
    const int kernel = fields.filtrRadio.index;
    if (kernel < 0 || kernel >= KERNEL_COUNT) {
        // No kernel selected: the filtered raster only takes the current size.
        data.OBR2.resize(data.cellCount(), 0.0f);
    } else {
        data.OBR2 = filterRaster(data.OBR1, data.NX, data.NY, kernel);
    }
    fields.showRadio.select(1);
}

void Button15Click(FrameFields& fields, Host& host)
{
    const auto path = host.openFile();
    if (!path) return;
    fields.Memo1.lines = readAllLines(*path);
}

void saveResultWithDialog(Host& host, const std::function<void(const std::string& baseName)>& save)
{
    const auto chosen = host.saveFile();
    if (!chosen) return;
    const std::string baseName = resultBaseName(*chosen);
    if (!host.mayWrite(resultFiles(baseName))) return;
    save(baseName);
}

}  // namespace forest
