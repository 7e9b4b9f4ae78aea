"""Fixed facts of the local platform's seed that code outside the seed refers to."""

# User ids.
ALICE, BOB, CAROL, DAN = 1, 2, 3, 4

# Tokens of the seed by role. Personal access tokens start with "plnth"; the others are
# tokens of app jobs: "alice_app" and "bob_app" of app 1 ("structural-designer") in
# workspace 1, "carol_app" of app 2 ("load-calculator") in workspace 2.
TOKENS = {
    "alice_personal": "plnth_alice_7c1e9a40b2d35f68",
    "bob_personal": "plnth_bob_3f5a2c81d94e07b6",
    "carol_personal": "plnth_carol_0d8b6e42a71c9f35",
    "dan_personal": "plnth_dan_5e2f7a19c3b84d60",
    "alice_app": "job-ws1-alice-94b2e07f1c6d",
    "bob_app": "job-ws1-bob-2a7d5c93e18f",
    "carol_app": "job-ws2-carol-6f13b8d4a29c",
}
