// The cases every Queue back end must pass; the back ends' test files run
// them with QUEUE_CONFORMANCE.
#include "workflow/queue_conformance.h"

#include <set>
#include <thread>

#include "workflow/queue_log_capture.h"

namespace queue_conformance {

TEST_P(QueueConformance, EmptyQueueAnswersNothing) {
  auto queue = open();
  EXPECT_EQ(queue->get_count(), 0);
  EXPECT_EQ(queue->get_next_item(), std::nullopt);
  EXPECT_TRUE(queue->get_all_items().empty());
}

// With type postgres and base name jobs, for instance, the text is Queue(postgres)/jobs.
TEST_P(QueueConformance, TextFormNamesTypeAndBaseName) {
  auto queue = open();
  EXPECT_EQ(queue->get_type(), GetParam().type);
  EXPECT_EQ(queue->str(), "Queue(" + GetParam().type + ")/" + queue->base_name());
}

TEST_P(QueueConformance, ItemsComeOutInQueuedOrderUnchanged) {
  // The values are picked for what a back end could alter in storage: nested maps, a fraction,
  // null, text beyond ASCII, an empty map, a timestamp that must stay text, and a negative number.
  const std::vector<Json> items = {
      {{"job_id", "3f1e2d4c-0000-4000-8000-000000000001"}},
      {{"b", {{"nested", {1, 2.5, nullptr, true}}}}, {"a", "caf\u00e9 \U0001F600"}},
      Json::object(),
      {{"when", "2024-03-05T07:08:09.000123Z"}, {"n", -7}},
  };
  auto queue = open();
  std::vector<std::string> guids;
  for (const Json& item : items) guids.push_back(queue->queue_item(item));

  EXPECT_EQ(queue->get_count(), static_cast<std::int64_t>(items.size()));
  // Entries are looked up by guid because the order of get_all_items is not part of what is
  // checked; only get_next_item must keep the queued order.
  std::map<std::string, Json> listed;
  for (const Json& entry : queue->get_all_items()) {
    // Five fields are guid, item, created, modified and status; the other back ends list just guid
    // and item.
    ASSERT_EQ(entry.size(), GetParam().lists_every_row ? 5u : 2u) << entry.dump();
    listed[guid_of(entry)] = entry.at("item");
  }
  ASSERT_EQ(listed.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(guids[i].size(), 32u);
    EXPECT_EQ(guids[i].find_first_not_of("0123456789abcdef"), std::string::npos) << guids[i];
    EXPECT_EQ(unordered(listed[guids[i]]), unordered(items[i]));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    auto taken = queue->get_next_item();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(unordered(*taken), unordered({{"guid", guids[i]}, {"item", items[i]}}));
  }
  EXPECT_EQ(queue->get_next_item(), std::nullopt);
  // All four items are held and none deleted, yet the count is zero: get_count covers waiting
  // items only.
  EXPECT_EQ(queue->get_count(), 0);
}

TEST_P(QueueConformance, HeldItemReturnsAfterTimeoutBehindWaitingOnes) {
  auto queue = open(SHORT_TIMEOUT);
  const std::string first = queue->queue_item({{"job_id", "first"}});
  const std::string second = queue->queue_item({{"job_id", "second"}});

  auto taken = queue->get_next_item();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(guid_of(*taken), first);
  EXPECT_EQ(queue->get_count(), 1);
  std::set<std::string> listed;
  for (const Json& entry : queue->get_all_items()) listed.insert(guid_of(entry));
  // The held item is missing from the listing unless the back end lists every row.
  const std::set<std::string> expected_listed = GetParam().lists_every_row
                                                    ? std::set<std::string>{first, second}
                                                    : std::set<std::string>{second};
  EXPECT_EQ(listed, expected_listed);

  // Once its hold has run out, first counts as waiting again, but it queues behind second, which
  // was never taken. It returns with the same guid and content.
  outlast_short_timeout();
  EXPECT_EQ(queue->get_count(), 2);
  auto next = queue->get_next_item();
  auto again = queue->get_next_item();
  ASSERT_TRUE(next && again);
  EXPECT_EQ(guid_of(*next), second);
  EXPECT_EQ(*again, *taken);
}

TEST_P(QueueConformance, DeletingHeldItemIsFinal) {
  auto queue = open(SHORT_TIMEOUT);
  const std::string guid = queue->queue_item({{"job_id", "a"}});
  ASSERT_TRUE(queue->get_next_item().has_value());
  queue->delete_item(guid);

  // Waiting past the timeout shows that the deleted item does not come back the way an abandoned
  // one would. A repeated delete and a delete of an unknown guid then both give ValueError.
  outlast_short_timeout();
  EXPECT_EQ(queue->get_count(), 0);
  EXPECT_EQ(queue->get_next_item(), std::nullopt);
  EXPECT_THROW(queue->delete_item(guid), ValueError);
  EXPECT_THROW(queue->delete_item("0123456789abcdef0123456789abcdef"), ValueError);
}

// An item can be deleted without being taken first, and the remaining ones keep their order.
TEST_P(QueueConformance, DeletingWaitingItemRemovesItAtOnce) {
  auto queue = open();
  const std::string a = queue->queue_item({{"job_id", "a"}});
  const std::string b = queue->queue_item({{"job_id", "b"}});
  const std::string c = queue->queue_item({{"job_id", "c"}});
  queue->delete_item(b);

  EXPECT_EQ(queue->get_count(), 2);
  std::set<std::string> listed;
  for (const Json& entry : queue->get_all_items()) listed.insert(guid_of(entry));
  EXPECT_EQ(listed, (std::set<std::string>{a, c}));
  const std::vector<Json> taken = drain(*queue);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(guid_of(taken[0]), a);
  EXPECT_EQ(guid_of(taken[1]), c);
  EXPECT_THROW(queue->delete_item(b), ValueError);
}

// A holder that renews in time keeps its item however long it works; the
// others never see it, and its delete is final.
TEST_P(QueueConformance, RenewedHoldOutlastsTheTimeout) {
  auto holder = open(SHORT_TIMEOUT);
  auto other = open(SHORT_TIMEOUT);
  const std::string guid = holder->queue_item({{"job_id", "long"}});
  ASSERT_EQ(guid_of(*holder->get_next_item()), guid);
  // The loop runs for 2.5 seconds and renews about every 250 ms, so a hold that was not extended
  // would expire inside it and the other instance would receive the item.
  const auto until = std::chrono::steady_clock::now() + 2 * SHORT_TIMEOUT + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(SHORT_TIMEOUT / 4);
    ASSERT_TRUE(holder->renew_hold(guid));
    ASSERT_EQ(other->get_next_item(), std::nullopt);
  }
  holder->delete_item(guid);
  EXPECT_EQ(other->get_count(), 0);
  EXPECT_EQ(other->get_next_item(), std::nullopt);
  EXPECT_THROW(holder->renew_hold(guid), ValueError);  // held no longer
  EXPECT_THROW(other->renew_hold(guid), ValueError);   // never held
}

// After its timeout passed, an item is still its holder's until another
// taker takes it; from then on the first holder's renew and delete leave the
// new holder's item alone, whichever of them finds the loss.
TEST_P(QueueConformance, LostHoldIsLeftToTheNewHolder) {
  auto first = open(SHORT_TIMEOUT);
  auto second = open(SHORT_TIMEOUT);
  const std::string renewed = first->queue_item({{"job_id", "renewed"}});
  const std::string found_by_renew = first->queue_item({{"job_id", "a"}});
  const std::string found_by_delete = first->queue_item({{"job_id", "b"}});
  // The first instance takes all three items and lets every hold run out.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first->get_next_item().has_value());
  outlast_short_timeout();
  // Renewing before the second instance takes anything removes this item from reach, so the two
  // takes below can only return the other two. The new hold lasts one second, and the rest of the
  // test has to finish within it.
  ASSERT_TRUE(first->renew_hold(renewed));  // nobody took it

  // A set, because the order in which the two expired items come back is not checked.
  std::set<std::string> retaken;
  for (int i = 0; i < 2; ++i) {
    auto item = second->get_next_item();
    ASSERT_TRUE(item.has_value());
    retaken.insert(guid_of(*item));
  }
  EXPECT_EQ(retaken, (std::set<std::string>{found_by_renew, found_by_delete}));
  EXPECT_EQ(second->get_next_item(), std::nullopt);

  // Capturing starts only now, so the log holds just the messages about lost holds.
  const testing_support::LogCapture log("tessik.datasource.aqueue");
  // Only the call that discovers a loss writes the warning. For found_by_renew that is the first
  // renew, and the second renew and the delete stay silent; for found_by_delete it is the delete.
  // Four calls thus give two warnings.
  EXPECT_FALSE(first->renew_hold(found_by_renew));
  EXPECT_FALSE(first->renew_hold(found_by_renew));  // stays lost, touches nothing
  EXPECT_THROW(first->delete_item(found_by_renew), tessik::HoldLost);
  EXPECT_THROW(first->delete_item(found_by_delete), tessik::HoldLost);
  const auto warning = [&](const std::string& guid) {
    return "Lost the hold on item " + guid + " of " + first->str() +
           "; leaving it to its current holder";
  };
  EXPECT_EQ(log.messages(bedrune::log::WARNING),
            (std::vector<std::string>{warning(found_by_renew), warning(found_by_delete)}));

  // The new holder can still renew and delete, which shows that the failed calls of the first
  // instance left its holds untouched.
  for (const std::string& guid : retaken) {
    EXPECT_TRUE(second->renew_hold(guid));
    second->delete_item(guid);
  }
  first->delete_item(renewed);
  EXPECT_EQ(first->get_count(), 0);
  EXPECT_TRUE(drain(*second).empty());
}

TEST_P(QueueConformance, ResetMakesHeldItemAvailableAtTheTail) {
  auto queue = open();
  const std::string a = queue->queue_item({{"job_id", "a"}});
  const std::string b = queue->queue_item({{"job_id", "b"}});
  ASSERT_EQ(guid_of(*queue->get_next_item()), a);

  // The queue opens with a 60 second timeout, so it is the reset and not expiry that frees a. It
  // goes behind b, which was already waiting.
  queue->reset_visibility_timeout(a);
  EXPECT_EQ(queue->get_count(), 2);
  EXPECT_EQ(guid_of(*queue->get_next_item()), b);
  EXPECT_EQ(*queue->get_next_item(), (Json{{"guid", a}, {"item", {{"job_id", "a"}}}}));

  const std::string waiting = queue->queue_item({{"job_id", "c"}});
  // Back ends differ only for an item that is waiting already; resetting an unknown guid fails in
  // all of them.
  if (GetParam().reset_of_waiting_item_succeeds) {
    queue->reset_visibility_timeout(waiting);
  } else {
    EXPECT_THROW(queue->reset_visibility_timeout(waiting), QueueFailure);
  }
  EXPECT_THROW(queue->reset_visibility_timeout("0123456789abcdef0123456789abcdef"), QueueFailure);
  // Only c is waiting, since a and b are held again. The reset of c, whether it failed or not,
  // neither removed nor doubled it.
  EXPECT_EQ(queue->get_count(), 1);
}

TEST_P(QueueConformance, NextItemDeletesOnNormalEnd) {
  auto queue = open();
  const std::string guid = queue->queue_item({{"job_id", "a"}});
  // next_item hands the callback's return value through and deletes the item once the callback has
  // ended normally.
  const int result = queue->next_item([&](const std::optional<Json>& item) {
    EXPECT_TRUE(item.has_value());
    EXPECT_EQ(item->at("item"), (Json{{"job_id", "a"}}));
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(queue->get_count(), 0);
  EXPECT_EQ(queue->get_next_item(), std::nullopt);
  EXPECT_THROW(queue->delete_item(guid), ValueError);
}

TEST_P(QueueConformance, NextItemKeepsItemWhenScopeThrows) {
  auto queue = open();
  const std::string guid = queue->queue_item({{"job_id", "a"}});
  EXPECT_THROW(queue->next_item(
                   [](const std::optional<Json>&) { throw std::logic_error("handler broke off"); }),
               std::logic_error);
  EXPECT_EQ(queue->get_count(), 0);  // still held
  // An exception from the callback passes through and leaves the item held, neither deleted nor
  // waiting. It becomes available again through a reset, as here, or when its timeout runs out.
  queue->reset_visibility_timeout(guid);
  auto again = queue->get_next_item();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(guid_of(*again), guid);
}

TEST_P(QueueConformance, NextItemReportsFailedDeleteAfterTheScope) {
  auto queue = open();
  bool scope_ran = false;
  queue->queue_item({{"job_id", "a"}});
  // The callback deletes the item itself, so the delete that next_item makes afterwards finds
  // nothing and throws. scope_ran is set after the inner delete, which proves that the error did
  // not come from there.
  EXPECT_THROW(queue->next_item([&](const std::optional<Json>& item) {
    queue->delete_item(guid_of(*item));
    scope_ran = true;
  }),
               ValueError);
  EXPECT_TRUE(scope_ran);
}

TEST_P(QueueConformance, NextItemOnEmptyQueueOpensScopeWithNothing) {
  auto queue = open();
  bool saw_nothing = false;
  // The callback is run even when there is no item, so callers have to test the optional before
  // using it.
  queue->next_item([&](const std::optional<Json>& item) { saw_nothing = !item.has_value(); });
  EXPECT_TRUE(saw_nothing);
}

TEST_P(QueueConformance, InstancesShareItemsAndDeliverOnce) {
  auto producer = open();
  auto consumer = open();
  const std::string guid = producer->queue_item({{"job_id", "a"}});
  EXPECT_EQ(consumer->get_count(), 1);
  auto taken = consumer->get_next_item();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(guid_of(*taken), guid);
  EXPECT_EQ(producer->get_next_item(), std::nullopt);
  // An instance that never held the item may delete it while another holds it. The holder's own
  // delete then gives ValueError, as for any deleted item, and not HoldLost, which means that
  // another taker has the item.
  producer->delete_item(guid);
  EXPECT_THROW(consumer->delete_item(guid), ValueError);
}

// A taker that has already looked at the queue sees what other instances
// add, take and let expire afterwards: oldest first, each item once.
TEST_P(QueueConformance, TakerSeesChangesMadeBehindItsBack) {
  auto taker = open(SHORT_TIMEOUT);
  auto rival = open(SHORT_TIMEOUT);
  auto producer = open();
  // This look at the empty queue comes first so that anything the instance remembers from it is
  // already out of date when the items arrive.
  EXPECT_EQ(taker->get_next_item(), std::nullopt);
  const std::string a = producer->queue_item({{"job_id", "a"}});
  const std::string b = producer->queue_item({{"job_id", "b"}});
  EXPECT_EQ(taker->get_count(), 2);
  auto first = taker->get_next_item();  // held, never deleted
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(guid_of(*first), a);
  const std::string c = producer->queue_item({{"job_id", "c"}});
  auto second = rival->get_next_item();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(guid_of(*second), b);
  rival->delete_item(b);
  // Must run before the hold on a expires. The taker has to skip its own held a and the b that the
  // rival deleted, and find c, which was added after its last look.
  auto third = taker->get_next_item();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(guid_of(*third), c);
  taker->delete_item(c);
  EXPECT_EQ(taker->get_next_item(), std::nullopt);
  EXPECT_EQ(rival->get_next_item(), std::nullopt);

  outlast_short_timeout();
  auto again = rival->get_next_item();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // The expired item went to the rival, so its former holder must not be given it a second time.
  EXPECT_EQ(taker->get_next_item(), std::nullopt);
  rival->delete_item(a);
  EXPECT_EQ(taker->get_count(), 0);
}

TEST_P(QueueConformance, ConcurrentTakersGetEveryItemExactlyOnce) {
  constexpr int kItems = 200;
  constexpr int kThreads = 4;
  std::set<std::string> queued;
  {
    auto producer = open();
    for (int i = 0; i < kItems; ++i) queued.insert(producer->queue_item({{"job_id", i}}));
  }
  std::vector<std::vector<std::string>> taken(kThreads);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets an instance of its own, opened here on the main thread by the capture. Each
    // writes only to taken[t], so the vectors need no lock.
    threads.emplace_back([&, t, queue = open()] {
      try {
        // A thread stops at the first empty answer, which is fine because nothing is added any
        // more and each item is deleted right after it is taken.
        while (auto item = queue->get_next_item()) {
          taken[t].push_back(guid_of(*item));
          queue->delete_item(guid_of(*item));
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The multiset keeps duplicates: one item delivered twice would give 201 entries against 200
  // queued. The comparison as sets then finds lost or foreign guids.
  std::multiset<std::string> all;
  for (const auto& guids : taken) all.insert(guids.begin(), guids.end());
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(all.size(), queued.size());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), queued);
}

TEST_P(QueueConformance, QueueItemRejectsNonMaps) {
  auto queue = open();
  for (const Json& bad : {Json(5), Json("text"), Json::array({1, 2}), Json(nullptr), Json(true)}) {
    try {
      queue->queue_item(bad);
      // Reached only if the value was accepted. The count after the loop also confirms that no
      // rejected value was stored.
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const ValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Failed to validate: Parameter ")) << e.what();
    }
  }
  EXPECT_EQ(queue->get_count(), 0);
}

TEST_P(QueueConformance, DestroyedQueueFailsEveryOperation) {
  auto queue = open();
  auto other = open();
  const std::string guid = queue->queue_item({{"job_id", "a"}});
  // Destroying through one instance takes the queue away from all of them. The guid was valid
  // until then, yet deleting it gives QueueFailure and not the ValueError of an unknown item, and
  // a second destroy fails too.
  queue->destroy();
  EXPECT_THROW(other->get_count(), QueueFailure);
  EXPECT_THROW(other->get_next_item(), QueueFailure);
  EXPECT_THROW(other->get_all_items(), QueueFailure);
  EXPECT_THROW(other->queue_item({{"job_id", "b"}}), QueueFailure);
  EXPECT_THROW(other->delete_item(guid), QueueFailure);
  EXPECT_THROW(other->reset_visibility_timeout(guid), QueueFailure);
  EXPECT_THROW(other->destroy(), QueueFailure);
}

}  // namespace queue_conformance
