// Frame interleaving of the side stream into a Layer III stream.
#pragma once
