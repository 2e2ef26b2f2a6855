// The bundled prompts: task instructions with background passages built from
// sentence templates over fixed word lists. Every choice comes from one
// SplitMix64 stream per profile, using integer arithmetic only, so the output
// is byte-identical on every platform and compiler; changing any list or
// template changes the bundled files (and the test that regenerates them says so).
#include <set>
#include <string_view>

#include "corpusgen/corpusgen.h"

namespace corvel::corpusgen {
namespace {

// Builds synthetic prompts by drawing words from fixed tables and joining them into sentences,
// passages and tasks. bundled_prompts seeds an Rng for the profile, picks a length and calls
// compose, which draws a Scene, chooses a task and fills the remaining length with a passage,
// until enough different prompts exist. The helpers take that one Rng by reference and share its
// state, so an added, removed or moved draw shifts the choices after it. The tables are static,
// and a Scene only points into them.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // The state moves on by one fixed step per call and the lines below only scramble a copy of it,
  // so the position in the stream depends on nothing but the number of draws made.
  uint64_t next() {
    // The additions and multiplications are meant to overflow. Unsigned arithmetic wraps by
    // definition, whereas a signed type would make this undefined.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough for picking words: n is tiny next to 2^64.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <typename List>
  const char* pick(const List& list) {
    // The list is taken by reference, so its length comes from the array type and follows the
    // table when entries are added. A plain pointer would not compile here.
    return list[below(std::size(list))];
  }

 private:
  uint64_t state_;
};

// The array sizes are fixed. An entry with fewer words would still compile and leave null pointers
// at the end, which pick could return and a std::string cannot be built from; an entry with more
// words does not compile.
struct Topic {
  const char* name;         // "urban beekeeping"
  const char* things[6];    // nouns of the field
  const char* people[4];    // roles, singular
  const char* actions[5];   // present-tense verb phrases for a singular subject
};

// Topics are chosen by index out of the table's length, so adding, removing or moving one changes
// which topic a given draw selects, and with it the text of the profiles.
const Topic kTopics[] = {
    {"urban beekeeping", {"hive", "honey harvest", "queen cell", "smoker", "rooftop apiary", "swarm"},
     {"beekeeper", "volunteer", "city inspector", "gardener"},
     {"checks the frames every week", "moves the hives before winter", "records the colony's weight",
      "plants lavender along the fence", "shares the honey with neighbours"}},
    {"river restoration", {"floodplain", "culvert", "willow cutting", "gravel bar", "fish ladder", "water sample"},
     {"hydrologist", "ranger", "farmer", "student"},
     {"measures the flow after each storm", "removes old concrete from the bank", "counts the returning trout",
      "plants trees along the channel", "explains the plan at the village hall"}},
    {"small bakery management", {"sourdough starter", "oven schedule", "flour order", "display case", "delivery van", "price list"},
     {"baker", "shop assistant", "supplier", "accountant"},
     {"starts the first batch before dawn", "tracks which loaves sell out", "rewrites the weekly rota",
      "tests a rye recipe", "negotiates a better flour price"}},
    {"railway timetabling", {"timetable", "signal block", "platform", "branch line", "freight path", "connection"},
     {"planner", "driver", "station manager", "passenger"},
     {"adds a late train on Fridays", "checks every connection twice", "reports delays to the control room",
      "rebuilds the winter timetable", "measures how long boarding takes"}},
    {"home solar power", {"solar panel", "inverter", "battery", "roof survey", "meter reading", "electricity bill"},
     {"electrician", "homeowner", "installer", "energy adviser"},
     {"compares the summer and winter output", "cleans the panels in spring", "reads the meter each evening",
      "moves the washing to sunny hours", "explains the tariff to the family"}},
    {"school gardening", {"seed tray", "compost heap", "vegetable bed", "watering rota", "tool shed", "harvest table"},
     {"teacher", "pupil", "caretaker", "parent"},
     {"waters the beds during the holidays", "labels every seed tray", "weighs the potatoes at harvest",
      "builds a new raised bed", "teaches the class about worms"}},
    {"public library services", {"reading room", "loan system", "archive box", "study desk", "book club", "late fee"},
     {"librarian", "reader", "archivist", "town councillor"},
     {"extends the opening hours", "repairs old atlases", "runs the Saturday story hour",
      "sorts the donated books", "asks readers what they miss"}},
    {"mountain rescue", {"stretcher", "radio", "search grid", "weather forecast", "rope team", "first aid kit"},
     {"rescuer", "hiker", "pilot", "doctor"},
     {"trains with the dogs on Sundays", "checks the forecast every hour", "marks the search grid on a map",
      "carries the stretcher down the ridge", "keeps the radio log"}},
    {"open-source software maintenance", {"issue tracker", "release branch", "test suite", "changelog", "patch", "build server"},
     {"maintainer", "contributor", "user", "reviewer"},
     {"triages new issues every morning", "writes a test for each bug", "reviews patches line by line",
      "prepares the next release", "answers questions on the forum"}},
    {"coastal fishing", {"trawler", "harbour", "catch quota", "ice store", "net", "fish market"},
     {"skipper", "deckhand", "harbour master", "fishmonger"},
     {"mends the nets after each trip", "logs the catch for the inspector", "watches the tide tables",
      "sells the morning catch at auction", "checks the engine before sailing"}},
    {"community theatre", {"rehearsal", "costume rack", "lighting plan", "script", "ticket desk", "stage set"},
     {"director", "actor", "set builder", "stage manager"},
     {"learns the lines on the bus", "paints the set at weekends", "runs the final rehearsal",
      "adjusts the lights for the second act", "counts the ticket money"}},
    {"weather observation", {"rain gauge", "barometer", "weather balloon", "cloud chart", "wind vane", "daily log"},
     {"observer", "meteorologist", "pilot", "farmer"},
     {"reads the gauge at nine each morning", "sends the balloon up at noon", "compares the forecast with the sky",
      "records the first frost", "explains the pressure chart"}},
    {"hospital night shifts", {"ward round", "handover note", "medicine trolley", "call bell", "night report", "bed chart"},
     {"nurse", "junior doctor", "porter", "patient"},
     {"writes the handover note at six", "checks every chart before midnight", "answers the call bell quickly",
      "restocks the medicine trolley", "keeps the ward quiet after ten"}},
    {"bicycle repair", {"inner tube", "chain", "brake cable", "wheel truing stand", "workshop", "spare parts box"},
     {"mechanic", "cyclist", "apprentice", "courier"},
     {"replaces the chain every spring", "trues a wheel in ten minutes", "orders spare brake cables",
      "teaches a free repair class", "keeps a log of every repair"}},
    {"museum conservation", {"tapestry", "display case", "humidity log", "catalogue", "restoration bench", "storage room"},
     {"conservator", "curator", "visitor", "photographer"},
     {"checks the humidity twice a day", "cleans the frames with soft brushes", "updates the catalogue",
      "photographs each object before treatment", "moves fragile pieces to storage"}},
    {"food bank logistics", {"donation crate", "warehouse shelf", "delivery route", "volunteer rota", "cold store", "parcel"},
     {"coordinator", "driver", "volunteer", "family"},
     {"sorts the donations by date", "plans the delivery routes", "checks the cold store temperature",
      "packs the weekly parcels", "thanks the local shops"}},
    {"amateur astronomy", {"telescope", "star chart", "eyepiece", "observing log", "dark site", "comet"},
     {"astronomer", "club member", "student", "photographer"},
     {"aligns the telescope at dusk", "sketches the moon's craters", "records each meteor",
      "drives to the dark site", "shares photographs with the club"}},
    {"vineyard work", {"vine row", "grape harvest", "pruning shear", "wine cellar", "soil sample", "barrel"},
     {"grower", "picker", "winemaker", "buyer"},
     {"prunes the vines in February", "tastes the grapes every morning", "tests the soil after rain",
      "labels each barrel", "decides the harvest date"}},
    {"language learning", {"vocabulary list", "grammar book", "conversation class", "flash card", "listening exercise", "exam"},
     {"learner", "tutor", "exchange partner", "examiner"},
     {"reviews flash cards on the train", "records short conversations", "keeps a diary in the new language",
      "corrects the homework on Sundays", "practises the hardest sounds"}},
    {"warehouse robotics", {"robot", "charging dock", "shelf unit", "order queue", "safety zone", "floor map"},
     {"engineer", "picker", "shift lead", "safety officer"},
     {"updates the floor map", "watches the order queue", "tests the emergency stop",
      "moves the charging docks", "reviews the weekly incident log"}},
    {"wildlife photography", {"camera trap", "long lens", "hide", "memory card", "field note", "feeding station"},
     {"photographer", "guide", "biologist", "editor"},
     {"waits in the hide before sunrise", "checks the camera traps weekly", "labels each photograph",
      "studies the animals' habits", "chooses the best frames"}},
    {"village water supply", {"well", "pump", "storage tank", "pipe network", "water test", "filter"},
     {"engineer", "villager", "health worker", "mayor"},
     {"tests the water every month", "repairs the pump", "maps the old pipes", "cleans the storage tank",
      "explains the new filters"}},
    {"chess club organisation", {"tournament", "clock", "rating list", "opening book", "club night", "trophy"},
     {"organiser", "player", "arbiter", "coach"},
     {"prepares the pairings", "analyses the games afterwards", "teaches the juniors on Tuesdays",
      "checks every clock", "updates the rating list"}},
    {"ferry operations", {"car deck", "ticket office", "crossing", "lifeboat drill", "timetable board", "gangway"},
     {"captain", "deck officer", "passenger", "ticket clerk"},
     {"runs a lifeboat drill each month", "loads the cars in order", "checks the weather before each crossing",
      "announces the arrival time", "keeps the deck clear"}},
};

// The names must all differ and there must be at least two, because scene redraws the second
// person until it is not the first.
const char* const kNames[] = {"Amira", "Ben", "Chloe", "Dmitri", "Elena", "Farid", "Grace", "Hugo", "Ines", "Jonas",
                              "Keiko", "Leo", "Maya", "Nikhil", "Olga", "Pablo", "Quinn", "Rosa", "Samir", "Tess",
                              "Uma", "Victor", "Wen", "Ximena", "Yusuf", "Zara", "Ada", "Bruno", "Carmen", "Dev",
                              "Esther", "Felix", "Greta", "Hamid", "Iris", "Jack", "Kofi", "Lena", "Marco", "Nora"};
// Each place brings its own article, since the templates put it straight after "in" or "near".
const char* const kPlaces[] = {"a northern port town", "the old market district", "a hill village", "the river valley",
                               "a busy suburb", "an island town", "a mining town", "the university quarter",
                               "a coastal city", "the farming plain", "a mountain pass", "the harbour side",
                               "a new housing estate", "the lake district", "a border town", "the city centre"};
// Some templates put with_article before these words, so a new one must suit its spelling test:
// "hourly" would come out as "a hourly".
const char* const kAdjectives[] = {"small", "careful", "unusual", "busy", "quiet", "expensive", "cheap", "new",
                                   "old", "reliable", "fragile", "popular", "late", "early", "simple", "detailed"};
const char* const kTimes[] = {"every Monday", "in the early morning", "after the spring storms", "during the holidays",
                              "at the end of each month", "before the inspection", "late in the evening",
                              "throughout the winter", "on the first day of the season", "twice a year"};
// The tasks write a fixed "a" before these, so each has to begin with a consonant sound.
const char* const kAudiences[] = {"ten-year-old", "new employee", "retired engineer", "busy manager",
                                  "first-year student", "visiting journalist", "local council", "curious neighbour"};
// These open a sentence, so they carry their own capital and comma; the word after them stays in
// lower case.
const char* const kConnectives[] = {"However,", "Meanwhile,", "As a result,", "For example,", "In practice,",
                                    "At first,", "Later,", "Even so,", "In the end,", "Surprisingly,"};
const char* const kFeelings[] = {"pleased", "worried", "surprised", "frustrated", "hopeful", "tired", "proud", "unsure"};
// The subject is a number of problems or a cost, so each phrase has to make sense for an amount,
// in the past tense.
const char* const kChanges[] = {"rose", "fell", "stayed almost the same", "doubled", "dropped sharply", "rose slowly"};

// Words of one passage: a topic, and the people and place it stays with.
struct Scene {
  const Topic* topic;
  const char* name;
  // Never the same as name: some templates use both and would otherwise have a person disagree
  // with themselves.
  const char* other;
  const char* place;
};

// This and the two functions below return std::string rather than the table's pointer, so callers
// can join the result to literals with +. Each call draws afresh, so a sentence that asks for two
// things may get the same one twice.
std::string thing(Rng& rng, const Scene& s) { return rng.pick(s.topic->things); }
std::string role(Rng& rng, const Scene& s) { return rng.pick(s.topic->people); }
std::string action(Rng& rng, const Scene& s) { return rng.pick(s.topic->actions); }

// "a" or "an" before `word`, by its first sound as far as these lists need.
std::string with_article(const std::string& word) {
  // The first letter decides, apart from words starting with "uni" or "use", which sound like
  // "you": "user" gives "a user", while "unusual" starts with "unu" and gives "an unusual". Only
  // lower-case vowels count, and an empty word gets "a ".
  const bool vowel = !word.empty() && std::string_view("aeiou").find(word[0]) != std::string_view::npos &&
                     word.rfind("uni", 0) != 0 && word.rfind("use", 0) != 0;
  return (vowel ? "an " : "a ") + word;
}

std::string capitalised(std::string text) {
  // Only an ASCII lower-case first letter is changed, without asking the locale; empty text and
  // text that starts with anything else come back as they were.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Fills one of sixteen templates. The names and the place come from the scene, so they recur
// through a passage, while things, roles and actions are drawn again for each gap.
std::string sentence(Rng& rng, const Scene& s) {
  // Drawn before the template is known, so a sentence uses up this draw even when it shows no
  // number. The range is 2 to 61, which keeps the plural nouns after it correct.
  const std::string k = std::to_string(2 + rng.below(60));
  // The bound has to match the cases: fifteen are numbered and default takes the value 15. A
  // further case is reached only if the bound grows with it.
  switch (rng.below(16)) {
    case 0: return capitalised("in " + std::string(s.place) + ", the " + role(rng, s) + " " + action(rng, s) + " " + rng.pick(kTimes) + ".");
    case 1: return std::string(s.name) + ", " + with_article(role(rng, s)) + ", " + action(rng, s) + " " + rng.pick(kTimes) + ".";
    case 2: return capitalised(with_article(rng.pick(kAdjectives))) + " " + thing(rng, s) + " can change how the " + role(rng, s) + " plans the week.";
    case 3: return "According to " + std::string(s.other) + ", the number of problems with the " + thing(rng, s) + " " + rng.pick(kChanges) + " this year.";
    case 4: return std::string(rng.pick(kConnectives)) + " the " + thing(rng, s) + " and the " + thing(rng, s) + " were handled by different teams.";
    case 5: return std::string(s.name) + " noted that the " + rng.pick(kAdjectives) + " " + thing(rng, s) + " needed attention " + rng.pick(kTimes) + ".";
    case 6: return "The notes list " + k + " reasons why the " + thing(rng, s) + " matters to every " + role(rng, s) + ".";
    case 7: return std::string(s.other) + " was " + rng.pick(kFeelings) + " when the " + thing(rng, s) + " was moved without warning.";
    case 8: return "Over " + k + " weeks, the cost of the " + thing(rng, s) + " " + rng.pick(kChanges) + ".";
    case 9: return std::string(rng.pick(kConnectives)) + " the " + role(rng, s) + " " + action(rng, s) + ", which few people notice.";
    case 10: return "Everyone agreed that the " + thing(rng, s) + " works best when someone " + action(rng, s) + ".";
    case 11: return capitalised("the " + std::string(rng.pick(kAdjectives)) + " " + thing(rng, s) + " near " + s.place + " is used by about " + k + " people.");
    case 12: return std::string(s.name) + " and " + s.other + " disagreed about the " + thing(rng, s) + ", but both wanted fewer surprises.";
    case 13: return "One " + role(rng, s) + " said: \"If the " + thing(rng, s) + " fails, we lose a whole day.\"";
    case 14: return "Nobody had written down who " + action(rng, s) + ", so " + s.name + " started a simple list.";
    default: return "The " + thing(rng, s) + " was " + rng.pick(kAdjectives) + ", yet the " + role(rng, s) + " felt " + rng.pick(kFeelings) + " about it.";
  }
}

// Sentences of one scene in paragraphs of three to six, until `chars` is reached.
std::string passage(Rng& rng, const Scene& s, size_t chars) {
  std::string text;
  size_t in_paragraph = 0, paragraph_size = 3 + rng.below(4);
  // The length is tested before each sentence is added, so the text ends on a whole sentence and
  // passes chars by less than that sentence and its separator. For chars of 0 the result is empty.
  while (text.size() < chars) {
    // The paragraph break is written only when another sentence is about to follow, so a passage
    // never ends in blank lines.
    if (in_paragraph == paragraph_size) {
      text += "\n\n";
      in_paragraph = 0;
      paragraph_size = 3 + rng.below(4);
    } else if (!text.empty()) {
      text += ' ';
    }
    text += sentence(rng, s);
    ++in_paragraph;
  }
  return text;
}

Scene scene(Rng& rng) {
  // Braced initialisers are evaluated from left to right, so the draws come in the order topic,
  // name, other, place. The check after it can compare pointers instead of text, because both
  // names point into the same table of different entries.
  Scene s{&kTopics[rng.below(std::size(kTopics))], rng.pick(kNames), rng.pick(kNames), rng.pick(kPlaces)};
  while (s.other == s.name) s.other = rng.pick(kNames);
  return s;
}

// Used only by the balanced profile, after the passage. The sentences are random, so nothing
// ensures that the passage holds an answer.
std::string question(Rng& rng, const Scene& s) {
  switch (rng.below(4)) {
    case 0: return "Question: what does " + std::string(s.name) + " want to change, and why?";
    case 1: return "Question: which problem with the " + thing(rng, s) + " is mentioned most often?";
    case 2: return "Question: who is affected when the " + role(rng, s) + " is away?";
    default: return "Question: what should be done first, according to the notes?";
  }
}

// Case 5 is the one task that begins with "Answer", and compose looks for that word to decide
// whether to add a question. Rewording it, or starting another task the same way, changes which
// prompts end in one.
std::string short_task(Rng& rng, const Scene& s, const std::string& topic) {
  switch (rng.below(7)) {
    case 0: return "Summarise the notes below about " + topic + " in " + std::to_string(3 + rng.below(4)) + " bullet points.";
    case 1: return "Explain the main idea of the following passage about " + topic + " to a " + rng.pick(kAudiences) + ".";
    case 2: return "Read the notes below and list the decisions they ask for, one per line.";
    case 3: return "Write a short story about " + std::string(s.name) + ", " + with_article(role(rng, s)) + " in " + s.place + ", using details from the notes below.";
    case 4: return "Rewrite the following notes about " + topic + " for a " + rng.pick(kAudiences) + ", keeping every fact.";
    case 5: return "Answer the question at the end using only the notes below.";
    default: return "Suggest three improvements to the work described below, and explain each in one sentence.";
  }
}

// These tasks ask for long answers while the prompt stays short; compose takes the task's own
// length off what is left for the notes.
std::string long_output_task(Rng& rng, const Scene& s, const std::string& topic) {
  switch (rng.below(5)) {
    case 0: return "Write a detailed story of about 1500 words about " + std::string(s.name) + ", " + with_article(role(rng, s)) + " in " + s.place + " who " + action(rng, s) + ". Give it a beginning, a turning point and an ending.";
    case 1: return "Explain step by step, with examples, how " + topic + " works, for a " + rng.pick(kAudiences) + ". Cover the people, the tools and the usual mistakes.";
    case 2: return "Write a complete guide to " + topic + " with sections on getting started, daily routines, costs, safety and common problems.";
    case 3: return "Write a long letter from " + std::string(s.name) + " to " + s.other + " describing a year of " + topic + " in " + s.place + ", month by month.";
    default: return "Write an essay of about 1200 words arguing for and against more public money for " + topic + ", with a clear conclusion.";
  }
}

// Only text is returned. The image these tasks speak of is not made here and has to come with the
// prompt where it is used.
std::string vision_task(Rng& rng, const std::string& topic) {
  switch (rng.below(4)) {
    case 0: return "Describe the attached image in detail: its colours and how they change across the picture. Then suggest how it could illustrate the notes below about " + topic + ".";
    case 1: return "Look at the attached picture and say which colour dominates each corner. Then write a caption that links it to the following notes about " + topic + ".";
    case 2: return "The attached image is meant to be a poster background. Describe it, say whether text would be readable on it, and propose a title based on the notes below.";
    default: return "Compare the left and right halves of the attached image, then summarise the notes below about " + topic + " in two sentences.";
  }
}

// One prompt of about `chars` characters.
std::string compose(LoadProfile profile, Rng& rng, size_t chars) {
  // The scene is drawn first for every profile, so the task and the passage speak of the same
  // topic, people and place.
  const Scene s = scene(rng);
  const std::string topic = s.topic->name;
  switch (profile) {
    case LoadProfile::decode_heavy: {
      std::string task = long_output_task(rng, s, topic);
      // The 40 covers the heading between task and notes. With chars of 512 and a task of 150 the
      // passage aims for 322. The test keeps the unsigned subtraction from wrapping when the task
      // is long, and the notes then aim for 40.
      return task + "\n\nBackground notes:\n" + passage(rng, s, chars > task.size() + 40 ? chars - task.size() - 40 : 40);
    }
    case LoadProfile::prefill_heavy: {
      // This subtraction has no test, so chars must be at least 300. The shortest length
      // bundled_prompts asks for here is 8192 * 90 / 100 = 7372, which leaves 7072.
      std::string body = "Report on " + topic + " in " + s.place + ".\n\n" + passage(rng, s, chars - 300);
      return body + "\n\nSummarise the report above in three sentences, naming the single most important problem.";
    }
    case LoadProfile::context_max: {
      std::string body = "The following document collects field notes on " + topic + " from " + s.place + ".\n";
      // Sections are added while more than 400 characters are left, so the subtraction of 300
      // below always leaves over 100 and cannot wrap.
      for (int section = 1; body.size() + 400 < chars; ++section) {
        // body.size() is read before the new section is appended. With 29000 characters written
        // and 29491 wanted, the last passage aims for 191 rather than 2500.
        body += "\nSection " + std::to_string(section) + "\n\n" + passage(rng, s, std::min<size_t>(2500, chars - body.size() - 300)) + "\n";
      }
      // The instruction comes after the document, so the whole text has to be read before it is
      // known what is asked.
      return body + "\nUsing the whole document, " + (rng.below(2) ? "list the sections that mention " + thing(rng, s) + "." : "explain what " + std::string(s.name) + " learned over time.");
    }
    case LoadProfile::vision: {
      std::string task = vision_task(rng, topic);
      // Only the task's length is taken off here, not the blank line, and a task as long as chars
      // or longer still gets a passage aiming for 40.
      return task + "\n\n" + passage(rng, s, chars > task.size() ? chars - task.size() : 40);
    }
    case LoadProfile::balanced:
    default: {
      std::string task = short_task(rng, s, topic);
      // The 80 characters are held back whether or not a question follows, so a prompt without one
      // aims a little shorter.
      std::string text = task + "\n\n" + passage(rng, s, chars > task.size() + 80 ? chars - task.size() - 80 : 40);
      // rfind with position 0 tests only the start of the task, so "Answer" further on would not
      // match.
      if (task.rfind("Answer", 0) == 0) text += "\n\n" + question(rng, s);
      return text;
    }
  }
}

}  // namespace

// The number of different prompts bundled_prompts must reach. The two profiles with the longest
// targets get fewer, 200 and 50, and the others 1000.
size_t bundled_prompt_count(LoadProfile profile) {
  switch (profile) {
    case LoadProfile::prefill_heavy: return 200;
    case LoadProfile::context_max: return 50;
    default: return 1000;
  }
}

// The middle of the length range, in characters: 8192 for prefill_heavy, 512 for decode_heavy,
// 32768 for context_max and 1024 for the others.
size_t target_prompt_chars(LoadProfile profile) {
  switch (profile) {
    case LoadProfile::prefill_heavy: return 2048 * 4;
    case LoadProfile::decode_heavy: return 128 * 4;
    case LoadProfile::context_max: return 8192 * 4;
    default: return 256 * 4;
  }
}

std::vector<std::string> bundled_prompts(LoadProfile profile) {
  // The profile's numeric value is part of the seed, so each profile has its own stream and can be
  // built alone. Renumbering the LoadProfile enumerators would change the text of those that
  // moved.
  Rng rng(0xC0FFEEull * 131 + static_cast<uint64_t>(profile));
  const size_t count = bundled_prompt_count(profile);
  const size_t target = target_prompt_chars(profile);
  std::vector<std::string> prompts;
  std::set<std::string> seen;
  // Counts the prompts kept, not the attempts, so the loop ends only once the templates have given
  // enough different texts.
  while (prompts.size() < count) {
    // Lengths spread over target +-10% before the passage's last sentence.
    const size_t chars = target * (90 + rng.below(21)) / 100;
    std::string prompt = compose(profile, rng, chars);
    // The set keeps its own copy before the prompt is moved into the list. A repeated text is
    // dropped, but its draws are spent, so the next attempt starts further along the stream. The
    // list stays in order of creation, which the set would not preserve.
    if (seen.insert(prompt).second) prompts.push_back(std::move(prompt));
  }
  return prompts;
}

}  // namespace corvel::corpusgen
