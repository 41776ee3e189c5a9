// A documents-layer header that wrongly reaches into the query layer; the
// layering check must refuse it.
#pragma once
#include "ambrox/query/plan.h"
