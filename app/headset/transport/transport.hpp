#pragma once
// The link seam lives in its own library now (app/link); this path stays until its last users
// include "link/transport.hpp".
#include "link/transport.hpp"
