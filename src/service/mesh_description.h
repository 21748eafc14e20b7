#pragma once
// The client's description of a mesh whose arrays lie in its memory or in a section
// (ArrayRef, NormalsDomain, ObjectDesc), read from the load requests.
#include "service/requests.h"
