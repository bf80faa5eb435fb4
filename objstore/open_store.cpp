/*
 * Picks the store behind an address; the folder variable is checked before any AWS_* setting is
 * read, so a folder store needs no keys.
 */
#include "objstore/open_store.h"

#include <cstdlib>

#include "objstore/dir_store.h"
#include "objstore/s3_settings.h"
#include "objstore/s3_store.h"

namespace vantrel::objstore {

std::unique_ptr<ObjectStore> OpenStore(const StoreAddress& address, std::string* error) {
  const char* folder = std::getenv("VTR_STORE_FOLDER");
  // An empty value counts as unset.
  if (folder != nullptr && *folder != '\0')
    return std::make_unique<DirStore>(std::string(folder) + "/" + address.bucket);
  S3Settings settings;
  if (!ReadS3Settings(&settings, error)) return nullptr;
  return std::make_unique<S3Store>(settings, address.bucket);
}

}  // namespace vantrel::objstore
