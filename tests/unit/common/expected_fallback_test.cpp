// The stand-in for std::expected is built only where the standard library has none; here, where
// it has, each case runs on both and they must agree.
#include "common/expected_fallback.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tamrinet::common {
namespace {

struct standardKind {
  template <class T, class E>
  using expected = std::expected<T, E>;
  template <class E>
  using unexpected = std::unexpected<E>;
};

struct fallbackKind {
  template <class T, class E>
  using expected = fallback::expected<T, E>;
  template <class E>
  using unexpected = fallback::unexpected<E>;
};

template <class Kind>
class ExpectedKinds : public ::testing::Test {};
using kinds = ::testing::Types<standardKind, fallbackKind>;
TYPED_TEST_SUITE(ExpectedKinds, kinds);

// Value and error of the same type: only the side taken tells them apart.
TYPED_TEST(ExpectedKinds, SidesOfTheSameType) {
  using text = typename TypeParam::template expected<std::string, std::string>;
  using failure = typename TypeParam::template unexpected<std::string>;

  const text value = std::string("v");
  EXPECT_TRUE(value.has_value());
  EXPECT_TRUE(static_cast<bool>(value));
  EXPECT_EQ(*value, "v");
  EXPECT_EQ(value->size(), 1u);
  EXPECT_EQ(value.value(), "v");
  EXPECT_EQ(value.value_or("other"), "v");

  const text error = failure("e");
  EXPECT_FALSE(error.has_value());
  EXPECT_FALSE(static_cast<bool>(error));
  EXPECT_EQ(error.error(), "e");
  EXPECT_EQ(error.value_or("other"), "other");
  EXPECT_THROW((void)error.value(), std::exception);

  const text defaulted;
  EXPECT_TRUE(defaulted.has_value());
  EXPECT_EQ(*defaulted, "");
}

TYPED_TEST(ExpectedKinds, CopiesMovesAndAssignmentsKeepOrSwitchTheSide) {
  using number = typename TypeParam::template expected<int, std::string>;
  using failure = typename TypeParam::template unexpected<std::string>;

  number r = 7;
  number copy = r;
  EXPECT_EQ(*copy, 7);
  r = failure("gone");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "gone");
  EXPECT_EQ(*copy, 7);  // the copy is its own
  number moved = std::move(r);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "gone");
  moved = 9;
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, 9);

  // An unexpected of another type converts to the error type.
  number converted = typename TypeParam::template unexpected<const char*>("text");
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error(), "text");
}

TYPED_TEST(ExpectedKinds, MoveOnlyValuesAndErrorsComeOut) {
  using owner = typename TypeParam::template expected<std::unique_ptr<int>, std::unique_ptr<int>>;
  using failure = typename TypeParam::template unexpected<std::unique_ptr<int>>;

  owner value = std::make_unique<int>(1);
  std::unique_ptr<int> taken = std::move(value).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 1);

  owner error = failure(std::make_unique<int>(2));
  std::unique_ptr<int> cause = std::move(error).error();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(*cause, 2);
}

TYPED_TEST(ExpectedKinds, VoidIsSuccessUnlessAnErrorIsGiven) {
  using outcome = typename TypeParam::template expected<void, std::string>;
  using failure = typename TypeParam::template unexpected<std::string>;

  outcome done;
  EXPECT_TRUE(done.has_value());
  EXPECT_NO_THROW(done.value());
  done = failure("broken");
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(static_cast<bool>(done));
  EXPECT_EQ(done.error(), "broken");
  EXPECT_THROW(done.value(), std::exception);
  const outcome again = done;
  EXPECT_EQ(again.error(), "broken");
  done = outcome();
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace tamrinet::common
