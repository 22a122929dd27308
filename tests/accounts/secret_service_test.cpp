// Passwords through the real Secret Service (gnome-keyring in the test environment).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "accounts/passwords.h"
#include "support/state_fixture.h"
#include "platform/secret_store.h"

namespace ormel {
namespace {

TEST(SecretService, PasswordsSurviveInTheKeyringAndGoAway) {
  const char* in_dbus = std::getenv("ORMEL_IN_DBUS");
  if (!in_dbus || !*in_dbus) GTEST_SKIP() << "no Secret Service (run under in-test-env)";
  const std::string id = "Test.Secret+" + std::to_string(::getpid()) + "@exempel.se";
  const std::string password = "lösen ord \"med\" tecken ✓";
  auto keyring = std::make_shared<SecretServiceStore>();

  test::AppStateFixture first;
  first.state->credentials = keyring;
  ASSERT_TRUE(store_password(*first.state, id, password).ok());

  // A fresh state (a restart) reads it back from the keyring and caches it.
  test::AppStateFixture second;
  second.state->credentials = keyring;
  auto got = get_password(*second.state, id);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, password);
  EXPECT_EQ(second.state->passwords.at(id), password);
  // Ids are exact: another letter case is another credential.
  test::AppStateFixture other_case;
  other_case.state->credentials = keyring;
  std::string upper = id;
  upper[0] = 't';
  EXPECT_FALSE(get_password(*other_case.state, upper).ok());

  ASSERT_TRUE(delete_password(*second.state, id).ok());
  ASSERT_TRUE(delete_password(*second.state, id).ok());  // gone already: still fine
  EXPECT_EQ(*get_password(*second.state, id), password);  // the cache outlives the credential

  test::AppStateFixture third;
  third.state->credentials = keyring;
  auto missing = get_password(*third.state, id);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            CommandError::auth("Lösenordet för kontot saknas. Be din hjälpare lägga till kontot "
                               "igen under Inställningar."));
}

}  // namespace
}  // namespace ormel
