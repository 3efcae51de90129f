// A bundle editor module for the tests, with the three entry points that
// the bundle handler looks up when it deletes deployed entries. It reads
// the whole bundle at initialisation, forgets deleted entries and writes
// the bundle again (through a file beside it, renamed over it) at the end.
#include <cstdio>
#include <string>
#include <vector>

#include "KT7BundleWriter.h"
#include "QVNSysBundleHandler.h"
#include "QVNSysPath.h"
#include "QVNSysRscErrors.h"

#define KT7RSCTOOLS_API extern "C" __attribute__((visibility("default")))

namespace {
struct EditContext {
  std::string path;
  kt7rsctest::BundleOptions options;
  std::vector<kt7rsctest::BundleItem> items;
};

std::string FullPath(const kt7rsctest::BundleItem& it) { return it.dir.empty() ? it.name : it.dir + "/" + it.name; }
}  // namespace

KT7RSCTOOLS_API HRESULT QVNSysRscBundleInitialize(void** context, const QVNSysPath* bundlePath, int, int, int) {
  if (!context || !bundlePath) return E_POINTER;
  *context = nullptr;
  QVNSysBundleHandlerImpl handler;
  HRESULT hr = handler.OpenBundle(*bundlePath);
  if (FAILED(hr)) return hr;
  auto* ctx = new EditContext();
  ctx->path = bundlePath->GetSystemPath();
  ctx->options.version = handler.GetBundleVersion();
  QVNSysBundleIndexTable* table = handler.GetIndexTable();
  QVNSysIndexEntry* e = nullptr;
  for (int i = 0; SUCCEEDED(table->GetElem(e, i)); ++i) {
    kt7rsctest::BundleItem it;
    ZEPUnicodeString dir;
    table->GetRelativePathForEntry(dir, e);
    it.dir = dir.GetUTF8();
    it.name = e->GetFileNameText().GetUTF8();
    it.comp = e->GetCompType() == 1 ? 1 : 0;
    it.secable = e->GetIsSecable();
    it.lib = e->GetIsLib();
    it.data.resize(static_cast<size_t>(e->GetRawSize()));
    char* p = it.data.data();
    hr = handler.GetContentForIndex(p, e, 0);
    if (FAILED(hr)) {
      delete ctx;
      return hr;
    }
    ctx->items.push_back(std::move(it));
  }
  *context = ctx;
  return S_OK;
}

KT7RSCTOOLS_API HRESULT QVNSysRscBundleEntryDelete(void* context, const char* relativePath) {
  auto* ctx = static_cast<EditContext*>(context);
  if (!ctx || !relativePath) return E_POINTER;
  for (auto it = ctx->items.begin(); it != ctx->items.end(); ++it) {
    if (FullPath(*it) == relativePath) {
      ctx->items.erase(it);
      return S_OK;
    }
  }
  return QVN_E_RSC_NOTFOUND;
}

KT7RSCTOOLS_API HRESULT QVNSysRscBundleFinalize(void** context) {
  if (!context || !*context) return E_POINTER;
  auto* ctx = static_cast<EditContext*>(*context);
  *context = nullptr;
  std::string temp = ctx->path + ".edit";
  HRESULT hr = kt7rsctest::WriteBundle(temp, ctx->items, ctx->options);
  if (SUCCEEDED(hr) && rename(temp.c_str(), ctx->path.c_str()) != 0) hr = E_FAIL;
  if (FAILED(hr)) remove(temp.c_str());
  delete ctx;
  return hr;
}
