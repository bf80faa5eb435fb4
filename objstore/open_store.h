#pragma once
// The store a store root names. With VTR_STORE_FOLDER set, the bucket is the folder
// FOLDER/BUCKET on this machine (a stand-in for tests, or a store mounted as a folder);
// otherwise it is an S3-compatible store reached with the usual AWS_* settings.

#include <memory>
#include <string>

#include "objstore/object_store.h"

namespace vantrel::objstore {

// The store holding `address.bucket`, or null with *error saying why.
std::unique_ptr<ObjectStore> OpenStore(const StoreAddress& address, std::string* error);

}  // namespace vantrel::objstore
