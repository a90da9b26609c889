// Placeholder: replaced by the suite for this concept.
#include <gtest/gtest.h>
