#include "objstore/open_store.h"

#include <cstdlib>

#include "objstore/dir_store.h"

namespace vantrel::objstore {

std::unique_ptr<ObjectStore> OpenStore(const StoreAddress& address, std::string* error) {
  const char* folder = std::getenv("VTR_STORE_FOLDER");
  if (folder != nullptr && *folder != '\0')
    return std::make_unique<DirStore>(std::string(folder) + "/" + address.bucket);
  *error = "no S3 client is built in; set VTR_STORE_FOLDER to use a local folder as the store";
  return nullptr;
}

}  // namespace vantrel::objstore
