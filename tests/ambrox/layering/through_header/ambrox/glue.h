// A header between the layers that reaches the top handle.
#pragma once
#include "ambrox/db/handle.h"
