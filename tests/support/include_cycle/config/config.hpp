// A folder that includes a folder that includes it back.
#pragma once

#include "channels/channels.hpp"
