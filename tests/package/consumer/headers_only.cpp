// Nothing but the installed contract header: it must compile on its own.
#include <qzv/qzv.h>

static_assert(sizeof(PlugInInfo) == QZV_PLUGIN_INFO_SIZE, "PlugInInfo is the contract's record");

bool IsReaderClass(const CLSID& clsid) { return IsEqualGUID(clsid, CLSID_QZVReader); }
