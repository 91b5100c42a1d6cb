/*
 * Checks how a source text becomes the text shown: the language code picks a column of the
 * translation table, English stands in for a gap, and the arguments then fill the numbered
 * placeholders. AppStrings does this for one fixed language, while LocalizedStrings adds a
 * language that can change, a signal, and attachment to objects. The free tr() finds the strings
 * to use by walking up from an object, so the tests that attach strings depend on what is attached
 * at that moment, the application object included. Plural forms, byte amounts and malformed tables
 * are covered too.
 */
#include "l10n/app_strings.h"
#include "l10n/localized_strings.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The order matters as much as the contents: the sample rows and the languages() test below index
// languages by position. The locale list is turned back into codes to show that it runs in the
// same order.
TEST(Languages, SixLanguagesInSelectorOrderWithTheirOwnNames) {
    const QList<std::pair<QString, QString>> expected{
        {"en", "English"}, {"ru", "Русский"}, {"ar", "العربية"},
        {"tr", "Türkçe"},  {"id", "Bahasa Indonesia"}, {"vi", "Tiếng Việt"},
    };
    // Fatal on a mismatch, because the loop indexes supportedLanguages() by the expected size.
    ASSERT_EQ(supportedLanguages().size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(supportedLanguages()[i].code, expected[i].first);
        EXPECT_EQ(supportedLanguages()[i].name, expected[i].second);
        EXPECT_EQ(languageName(expected[i].first), expected[i].second);
    }
    EXPECT_EQ(supportedLanguageCodes(), QStringList({"en", "ru", "ar", "tr", "id", "vi"}));
    QStringList localeCodes;
    for (const QLocale& locale : supportedLocales()) localeCodes.append(languageCodeOf(locale));
    EXPECT_EQ(localeCodes, supportedLanguageCodes());
    // An unknown code gives an empty name, not English as a text lookup would.
    EXPECT_TRUE(languageName("de").isEmpty());
}

// Asks both the free function and an AppStrings object, since either can decide the direction.
TEST(Languages, OnlyArabicIsRightToLeft) {
    for (const QString& code : supportedLanguageCodes()) {
        EXPECT_EQ(isRightToLeftLanguage(code), code == "ar") << code.toStdString();
        EXPECT_EQ(AppStrings(code).isRightToLeft(), code == "ar") << code.toStdString();
    }
}

TEST(Delegate, SupportsTheSixLanguagesWithAnyCountry) {
    EXPECT_TRUE(AppStringsDelegate::isSupported(QLocale("ru")));
    EXPECT_TRUE(AppStringsDelegate::isSupported(QLocale("ru_RU")));
    EXPECT_TRUE(AppStringsDelegate::isSupported(QLocale("ru_UA")));
    EXPECT_TRUE(AppStringsDelegate::isSupported(QLocale("ar_EG")));
    EXPECT_TRUE(AppStringsDelegate::isSupported(QLocale("vi_VN")));
    EXPECT_FALSE(AppStringsDelegate::isSupported(QLocale("de")));
    EXPECT_FALSE(AppStringsDelegate::isSupported(QLocale("de_DE")));
    EXPECT_FALSE(AppStringsDelegate::isSupported(QLocale::c()));
    // The deprecated code for Indonesian reads as its current one.
    EXPECT_TRUE(AppStringsDelegate::isSupported(QLocale("in_ID")));
    // The old code is not only accepted but rewritten, so later lookups by code find the id
    // column.
    EXPECT_EQ(AppStringsDelegate::load(QLocale("in")).language(), "id");

    EXPECT_EQ(AppStringsDelegate::load(QLocale("tr_TR")).language(), "tr");
    EXPECT_FALSE(AppStringsDelegate::shouldReload());
}

// The fallback happens in the object itself: language() reports en, not the code that was asked
// for, and an empty code is treated alike.
TEST(AppStringsTest, UnsupportedCodeGivesEnglish) {
    EXPECT_EQ(AppStrings("de").language(), "en");
    EXPECT_EQ(AppStrings("").language(), "en");
    EXPECT_EQ(AppStrings("de").t("Закрыть"), "Close");
}

// The sample rows, exactly as every language must show them.
TEST(AppStringsTest, SampleRowsInEveryLanguage) {
    struct Row {
        const char* source;
        std::array<const char*, 6> texts;  // en, ru, ar, tr, id, vi
    };
    // день, дня and дней are three separate keys. English and Arabic merge the last two, and
    // Turkish, Indonesian and Vietnamese use one word for all three, so the plural form is chosen
    // in Russian first and translated afterwards.
    const Row rows[] = {
        {"Ожидаем проверку", {"Awaiting check", "Ожидаем проверку", "بانتظار التحقق", "Kontrol bekleniyor",
                              "Menunggu pemeriksaan", "Đang chờ kiểm tra"}},
        {"Закрыть", {"Close", "Закрыть", "إغلاق", "Kapat", "Tutup", "Đóng"}},
        {"Скопировано", {"Copied", "Скопировано", "تم النسخ", "Kopyalandı", "Disalin", "Đã sao chép"}},
        {"Не удалось выполнить запрос.", {"Request failed.", "Не удалось выполнить запрос.", "تعذر تنفيذ الطلب.",
                                          "İstek tamamlanamadı.", "Permintaan gagal.", "Yêu cầu thất bại."}},
        {"день", {"day", "день", "يوم", "gün", "hari", "ngày"}},
        {"дня", {"days", "дня", "أيام", "gün", "hari", "ngày"}},
        {"дней", {"days", "дней", "أيام", "gün", "hari", "ngày"}},
    };
    // texts[i] belongs to codes[i], so the columns of the rows above must follow the selector
    // order.
    const QStringList codes = supportedLanguageCodes();
    for (const Row& row : rows) {
        for (qsizetype i = 0; i < codes.size(); ++i) {
            EXPECT_EQ(AppStrings(codes[i]).t(QString::fromUtf8(row.source)), QString::fromUtf8(row.texts[size_t(i)]))
                << row.source << " in " << codes[i].toStdString();
        }
    }
}

// Some source texts are English instead of Russian. They are looked up in the same way, and
// Russian then needs a translation of its own.
TEST(AppStringsTest, EnglishSourceTextsAreKeysToo) {
    EXPECT_EQ(AppStrings("en").t("Connection error"), "Connection error");
    EXPECT_EQ(AppStrings("ru").t("Connection error"), "Ошибка подключения");
    EXPECT_EQ(AppStrings("ar").t("Restore saved data"), "استعادة البيانات المحفوظة");
    EXPECT_EQ(AppStrings("en").t("Подключено"), "Connected");
}

TEST(AppStringsTest, PlaceholdersFromTheExamples) {
    // The number changes place between the two languages; placeholders are filled after the
    // translation is chosen, so their position comes from the translated text.
    EXPECT_EQ(AppStrings("ru").t("Доступно серверов: {0}", {7}), "Доступно серверов: 7");
    EXPECT_EQ(AppStrings("en").t("Доступно серверов: {0}", {7}), "Servers available: 7");
    // Only two arguments: the third placeholder stays as written.
    EXPECT_EQ(AppStrings("ru").t("Проверяем протокол {0} · попытка {1} из {2}", {"VLESS Reality", 1}),
              "Проверяем протокол VLESS Reality · попытка 1 из {2}");
    EXPECT_EQ(AppStrings("en").t("Проверяем протокол {0} · попытка {1} из {2}", {"TUIC · QUIC", 2, 3}),
              "Checking protocol TUIC · QUIC · attempt 2 of 3");
}

// A missing row is not an error: the source text itself goes through the same placeholder step, so
// {0} still becomes x.
TEST(AppStringsTest, TextWithoutRowIsShownUnchangedWithPlaceholdersFilled) {
    EXPECT_EQ(AppStrings("ar").t("Текст без перевода {0}", {"x"}), "Текст без перевода x");
    EXPECT_EQ(AppStrings("vi").t("Plan Premium"), "Plan Premium");
}

// The source has no placeholder but its translations do, so "Check 1" can come only from the
// English column. Vietnamese is absent from the row and Arabic is an empty text, and both count as
// missing.
TEST(AppStringsTest, MissingLanguageFallsBackToEnglishNotToTheSource) {
    QString error;
    const TranslationTable table = TranslationTable::fromJson(R"({"strings": [
        {"source": "Проверка", "ru": "Проверка", "en": "Check {0}", "ar": "", "tr": "Kontrol {0}"}
    ]})", &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(AppStrings("tr", &table).t("Проверка", {1}), "Kontrol 1");
    EXPECT_EQ(AppStrings("vi", &table).t("Проверка", {1}), "Check 1");
    EXPECT_EQ(AppStrings("ar", &table).t("Проверка", {1}), "Check 1");
}

// Loading goes on past bad rows. A row without a source, a repeated source and a bare number are
// dropped and reported, while the good row stays usable.
TEST(TranslationTableTest, MalformedFilesAndRowsAreReported) {
    QString error;
    EXPECT_TRUE(TranslationTable::fromJson("not json", &error).rows().isEmpty());
    EXPECT_FALSE(error.isEmpty());

    // Cleared so that the message from the first table cannot satisfy the check on the second.
    error.clear();
    const TranslationTable table = TranslationTable::fromJson(R"({"strings": [
        {"source": "А", "en": "A"}, {"en": "no source"}, {"source": "А", "en": "again"}, 5
    ]})", &error);
    EXPECT_FALSE(error.isEmpty());
    ASSERT_EQ(table.rows().size(), 1);
    // The key is a Cyrillic letter and the result a Latin one, so this shows a real translation.
    // It also shows that the first of two equal sources wins, not "again".
    EXPECT_EQ(AppStrings("en", &table).t("А"), "A");
}

TEST(Placeholders, FillingRules) {
    struct Case {
        QString text;
        QVariantList args;
        QString expected;
    };
    // Holds a0 to a10, so {10} must give a10. Reading just one digit would take argument 1
    // instead.
    QVariantList eleven;
    for (int i = 0; i <= 10; ++i) eleven.append(QStringLiteral("a%1").arg(i));
    // A placeholder is digits between braces with an argument at that index; anything else stays
    // as written. In {{0}} the inner part is replaced and the outer braces remain. The very long
    // number must not wrap round to an index that exists.
    const Case cases[] = {
        {"{1}", {"only"}, "{1}"},                      // argument 1 with a single argument stays
        {"{10}", eleven, "a10"},                        // argument 10 of eleven takes the eleventh
        {"{0}{1}", {"{1}", "x"}, "{1}x"},               // single pass: inserted text is not searched
        {"{0} {0}", {5}, "5 5"},
        {"{00}", {"z"}, "z"},
        {"{}", {"z"}, "{}"},
        {"{x}", {"z"}, "{x}"},
        {"{-1}", {"z"}, "{-1}"},
        {"{0", {"z"}, "{0"},
        {"{{0}}", {"z"}, "{z}"},
        {"{99999999999999999999999}", {"z"}, "{99999999999999999999999}"},
        {"no placeholders", {"z"}, "no placeholders"},
        {"{0}", {}, "{0}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fillPlaceholders(c.text, c.args), c.expected) << c.text.toStdString();
    }
}

TEST(Placeholders, ArgumentTextForms) {
    EXPECT_EQ(argumentText(7), "7");
    // Needs more than 32 bits, so a narrowing conversion would change the digits.
    EXPECT_EQ(argumentText(qint64(-12345678901)), "-12345678901");
    EXPECT_EQ(argumentText(7u), "7");
    EXPECT_EQ(argumentText(7.0), "7");  // whole numbers arrive from QML as doubles
    EXPECT_EQ(argumentText(2.5), "2.5");
    EXPECT_EQ(argumentText(QStringLiteral("Hysteria 2 · UDP / QUIC")), "Hysteria 2 · UDP / QUIC");
    EXPECT_EQ(argumentText(true), "true");
}

// The last two digits decide first: 11, 12, 14 and 111 take дней in spite of their last digit.
// Otherwise the last digit does: 21 and 101 take день, 22 and 1004 take дня, 25 takes дней. The
// sign is ignored, so -1 reads as 1.
TEST(RussianPlural, PicksTheForm) {
    const QList<std::pair<qint64, QString>> cases{
        {0, "дней"},  {1, "день"},  {2, "дня"},   {4, "дня"},   {5, "дней"},  {11, "дней"}, {12, "дней"},
        {14, "дней"}, {21, "день"}, {22, "дня"},  {25, "дней"}, {101, "день"}, {111, "дней"}, {1004, "дня"},
        {-1, "день"},
    };
    for (const auto& [count, form] : cases) {
        EXPECT_EQ(russianPlural(count, "день", "дня", "дней"), form) << count;
    }
}

// Stands in for a Qt Quick item: its "parent" property names a visual parent, while its QObject
// parent stays null. A lookup that starts here can reach other objects through that property
// alone. The pointer is not owned.
class Holder : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* parent READ visualParent CONSTANT)
public:
    explicit Holder(QObject* visual) : visual_(visual) {}
    QObject* visualParent() const { return visual_; }

private:
    QObject* visual_;
};

TEST(TrForPosition, UsesTheNearestAttachedStringsElseEnglish) {
    // Declared from the parent down, so the children are destroyed first and no parent tries to
    // delete an object that lives on the stack.
    QObject root;
    QObject middle(&root);
    QObject leaf(&middle);
    EXPECT_EQ(tr(&leaf, "Закрыть"), "Close");
    EXPECT_EQ(tr(nullptr, "Доступно серверов: {0}", {3}), "Servers available: 3");

    // Attached at the root, two steps above leaf, so the lookup has to climb through middle, which
    // has no strings yet.
    LocalizedStrings russian("ru");
    LocalizedStrings::attach(&root, &russian);
    EXPECT_EQ(tr(&leaf, "Закрыть"), "Закрыть");
    EXPECT_EQ(russian.tr(&leaf, "Connection error"), "Ошибка подключения");

    LocalizedStrings turkish("tr");
    LocalizedStrings::attach(&middle, &turkish);
    EXPECT_EQ(tr(&leaf, "Закрыть"), "Kapat");
    // Attaching to middle affects what lies below it; the root still finds the Russian strings.
    EXPECT_EQ(tr(&root, "Закрыть"), "Закрыть");

    // A visual parent (Qt Quick items and popups) is followed before the owner.
    Holder floating(&middle);
    EXPECT_EQ(tr(&floating, "Закрыть"), "Kapat");

    // Language changes apply to later lookups; destroyed strings no longer count.
    turkish.setLanguage("vi");
    EXPECT_EQ(tr(&leaf, "Закрыть"), "Đóng");
    {
        // Lives in this block only. Once it is destroyed, leaf must go back to the strings on
        // middle, Vietnamese by now, without being detached by hand.
        LocalizedStrings arabic("ar");
        LocalizedStrings::attach(&leaf, &arabic);
        EXPECT_EQ(tr(&leaf, "Закрыть"), "إغلاق");
    }
    EXPECT_EQ(tr(&leaf, "Закрыть"), "Đóng");
}

TEST(TrForPosition, StringsAttachedToTheApplicationAreTheDefault) {
    QObject lonely;
    LocalizedStrings indonesian("id");
    LocalizedStrings::attach(QCoreApplication::instance(), &indonesian);
    EXPECT_EQ(tr(&lonely, "Закрыть"), "Tutup");
    // Attaching null detaches. The application object is shared by the whole test program, so
    // strings left on it would become the default for other tests that expect English.
    LocalizedStrings::attach(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(tr(&lonely, "Закрыть"), "Close");
}

TEST(LocalizedStringsTest, LanguagePropertyAndChangeSignal) {
    LocalizedStrings strings;
    EXPECT_EQ(strings.language(), "en");
    // Created after the strings, so the counts below cover just the changes made in this test.
    QSignalSpy spy(&strings, &LocalizedStrings::languageChanged);

    strings.setLanguage("ar");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(strings.rightToLeft());
    EXPECT_EQ(strings.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(strings.languageName(), "العربية");
    EXPECT_EQ(strings.t("Удалить {0}", {"example.com"}), "إزالة example.com");

    strings.setLanguage("ar");  // the same code: no change
    strings.setLanguage("de");  // refused
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(strings.language(), "ar");

    // Leaving Arabic must also turn the direction back, not just change the texts.
    strings.setLanguage("en");
    EXPECT_EQ(spy.count(), 2);
    EXPECT_FALSE(strings.rightToLeft());
    EXPECT_TRUE(strings.emptyString().isEmpty());

    const QVariantList languages = strings.languages();
    ASSERT_EQ(languages.size(), 6);
    EXPECT_EQ(languages[2].toMap().value("code").toString(), "ar");
    EXPECT_EQ(languages[2].toMap().value("name").toString(), "العربية");
}

// Goes through names at run time, as QML does, so it fails if t or language is no longer visible
// to the meta-object system, even when direct C++ calls still compile. The argument is the double
// 12.0 and must show as 12, without a decimal part.
TEST(LocalizedStringsTest, CallableFromQmlThroughTheMetaObject) {
    LocalizedStrings strings("tr");
    QString result;
    ASSERT_TRUE(QMetaObject::invokeMethod(&strings, "t", Q_RETURN_ARG(QString, result),
                                          Q_ARG(QString, QStringLiteral("Доступно серверов: {0}")),
                                          Q_ARG(QVariantList, QVariantList{12.0})));
    EXPECT_EQ(result, "Kullanılabilir sunucular: 12");
    EXPECT_EQ(strings.property("language").toString(), "tr");
    EXPECT_TRUE(strings.setProperty("language", "vi"));
    EXPECT_EQ(strings.t("Подключено"), "Đã kết nối");
}

}  // namespace

// Units step by 1024 and amounts from a kilobyte up show one decimal: 1887437 / 1048576 is about
// 1.8, and 734003200 / 1048576 is exactly 700. Plain bytes have no decimal, and a negative count
// shows as 0 B. The largest case is 5 * 1024^5 bytes, which is 5120 units of 1024^4. Arabic
// changes the digits and the decimal mark along with the unit.
TEST(AppStringsTest, ByteAmountsInTheDisplayLanguage) {
    // Unit names and number format follow the language; "1.8 MB/с" and a
    // Latin unit beside Arabic text were the faults.
    struct Case {
        const char* language;
        double count;
        const char* text;
    } cases[] = {
        {"en", 0, "0 B"},
        {"en", 1023, "1023 B"},
        {"en", 1024, "1.0 KB"},
        {"en", 1887437, "1.8 MB"},
        {"ru", 1887437, "1,8 МБ"},
        {"ru", 734003200, "700,0 МБ"},
        {"ru", 512, "512 Б"},
        {"tr", 1887437, "1,8 MB"},
        {"ar", 1887437, "١٫٨ م.ب"},
        {"en", 5.0 * 1024 * 1024 * 1024 * 1024 * 1024, "5120.0 TB"},  // no unit past terabytes, no group separator
        {"en", -5, "0 B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppStrings(QString::fromLatin1(c.language)).bytes(c.count).toStdString(), std::string(c.text))
            << c.language << " " << c.count;
}
}  // namespace quorvel

#include "app_strings_test.moc"
