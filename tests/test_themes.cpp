// Colour themes: which names restyle the application and with which accent, the invert rule for
// the secondary colours, and that a name which is no theme leaves the look alone.

#include <QApplication>
#include <QPalette>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStyle>
#include <QtTest>

#include "app/materialtheme.h"
#include "app/themes.h"

namespace {

QApplication& app()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// The first line of a theme stylesheet names the theme, its accent, the reading of the secondary
// ramp and the tone each secondary role took.
QString headerValue(const QString& qss, const QString& key)
{
    const QString header = qss.section(QLatin1Char('\n'), 0, 0);
    const QRegularExpression re(QLatin1String("\\b") + QRegularExpression::escape(key) +
                                QLatin1String(" (#[0-9a-f]{6})"));
    return re.match(header).captured(1);
}

bool headerSaysInverted(const QString& qss)
{
    const QString header = qss.section(QLatin1Char('\n'), 0, 0);
    if (header.contains(QLatin1String("not inverted")))
        return false;
    if (header.contains(QLatin1String("inverted")))
        return true;
    qFatal("stylesheet header names no reading of the secondary colours");
}

} // namespace

class TestThemes : public QObject
{
    Q_OBJECT
private slots:
    void init() { app().setStyleSheet(QString()); }

    void offeredThemesRestyle_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<bool>("inverted");
        QTest::addColumn<bool>("darkBase");
        QTest::newRow("dark_amber") << "dark_amber"
                                    << "#ffd740" << false << true;
        QTest::newRow("dark_pink") << "dark_pink"
                                   << "#ff4081" << false << true;
        QTest::newRow("dark_red") << "dark_red"
                                  << "#ff1744" << false << true;
        QTest::newRow("dark_teal") << "dark_teal"
                                   << "#1de9b6" << false << true;
        QTest::newRow("light_amber") << "light_amber"
                                     << "#ffc400" << true << false;
        QTest::newRow("light_blue") << "light_blue"
                                    << "#2979ff" << true << false;
        QTest::newRow("light_red") << "light_red"
                                   << "#ff1744" << true << false;
        QTest::newRow("light_teal") << "light_teal"
                                    << "#00bfa5" << true << false;
    }
    void offeredThemesRestyle()
    {
        QFETCH(QString, name);
        QFETCH(QString, accent);
        QFETCH(bool, inverted);
        QFETCH(bool, darkBase);

        // A theme applied earlier is replaced: start from a different one.
        apply_theme(app(), name.startsWith(QLatin1String("dark")) ? QStringLiteral("light_teal")
                                                                  : QStringLiteral("dark_amber"));
        const QString before = app().styleSheet();
        QVERIFY(!before.isEmpty());

        apply_theme(app(), name);
        const QString qss = app().styleSheet();
        QVERIFY(qss != before);
        QVERIFY(qss.contains(name + QLatin1String(".xml")));
        QCOMPARE(headerValue(qss, QStringLiteral("accent")), accent);
        QVERIFY(qss.count(accent) > 3);
        QVERIFY2(!qss.contains(QLatin1Char('@')), "an unfilled template mark is left in the stylesheet");
        QCOMPARE(headerSaysInverted(qss), inverted);

        // Widgets take the theme: an editor's background is the field tone, its text the text tone,
        // and dark bases give light text on dark fields.
        QPlainTextEdit edit;
        edit.ensurePolished();
        const QColor field(headerValue(qss, QStringLiteral("field")));
        const QColor text(headerValue(qss, QStringLiteral("text")));
        QCOMPARE(edit.palette().color(QPalette::Base), field);
        QCOMPARE(edit.palette().color(QPalette::Text), text);
        QCOMPARE(field.lightness() < text.lightness(), darkBase);
        QCOMPARE(app().palette().color(QPalette::Window), QColor(headerValue(qss, QStringLiteral("window"))));
    }

    void invertRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("inverted");
        QTest::newRow("dark_red") << "dark_red" << false;
        QTest::newRow("dark_teal") << "dark_teal" << false;
        QTest::newRow("light_blue") << "light_blue" << true;
        QTest::newRow("light_amber") << "light_amber" << true;
        QTest::newRow("mixed case Dark_Teal") << "Dark_Teal" << false;
        QTest::newRow("upper case DARK") << "DARK" << false;
        QTest::newRow("dark prefix of another word") << "darkness" << false;
        QTest::newRow("three letters dar") << "dar" << true;
        QTest::newRow("empty name") << "" << true;
        QTest::newRow("default No Skin") << "No Skin" << true;
        QTest::newRow("first offered entry") << "No skin (Restart program required)" << true;
        QTest::newRow("dark not at the start") << "my dark" << true;
        QTest::newRow("leading blank") << " dark_teal" << true;
    }
    void invertRule()
    {
        QFETCH(QString, name);
        QFETCH(bool, inverted);
        QCOMPARE(theme_inverts_secondary(name), inverted);
        QCOMPARE(theme_file_name(name), name + QLatin1String(".xml"));
    }

    // A dark theme typed in another letter case is still that theme, read as dark.
    void mixedCaseDarkThemeIsAppliedAsDark()
    {
        apply_theme(app(), QStringLiteral("Dark_Teal"));
        const QString qss = app().styleSheet();
        QVERIFY(qss.contains(QLatin1String("dark_teal.xml")));
        QCOMPARE(headerSaysInverted(qss), false);
    }

    void unknownNameLeavesLook_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("default No Skin") << "No Skin";
        QTest::newRow("first offered entry") << "No skin (Restart program required)";
        QTest::newRow("empty") << "";
        QTest::newRow("dar") << "dar";
        QTest::newRow("DARK") << "DARK";
        QTest::newRow("typed name") << "solarized";
        QTest::newRow("theme name with the suffix") << "dark_teal.xml";
    }
    void unknownNameLeavesLook()
    {
        QFETCH(QString, name);

        // The plain look stays plain.
        const QString plainStyle = app().style()->objectName();
        apply_theme(app(), name);
        QVERIFY(app().styleSheet().isEmpty());
        QCOMPARE(app().style()->objectName(), plainStyle);

        // A theme applied earlier stays, palette included.
        apply_theme(app(), QStringLiteral("dark_pink"));
        const QString qss = app().styleSheet();
        const QPalette palette = app().palette();
        apply_theme(app(), name);
        QCOMPARE(app().styleSheet(), qss);
        QCOMPARE(app().palette(), palette);
    }

    // The invert flag reads the secondary ramp from the other end: the roles swap their tones and
    // the accent stays.
    void invertingReversesTheSecondaryRoles_data()
    {
        QTest::addColumn<QString>("file");
        for (const QString& file : materialtheme::theme_files())
            QTest::newRow(qPrintable(file)) << file;
    }
    void invertingReversesTheSecondaryRoles()
    {
        QFETCH(QString, file);
        const std::optional<QString> plain = materialtheme::stylesheet(file, false);
        const std::optional<QString> inverted = materialtheme::stylesheet(file, true);
        QVERIFY(plain && inverted);
        QCOMPARE(headerValue(*inverted, QStringLiteral("field")), headerValue(*plain, QStringLiteral("text")));
        QCOMPARE(headerValue(*inverted, QStringLiteral("text")), headerValue(*plain, QStringLiteral("field")));
        QCOMPARE(headerValue(*inverted, QStringLiteral("window")), headerValue(*plain, QStringLiteral("line")));
        QCOMPARE(headerValue(*inverted, QStringLiteral("control")), headerValue(*plain, QStringLiteral("control")));
        QCOMPARE(headerValue(*inverted, QStringLiteral("accent")), headerValue(*plain, QStringLiteral("accent")));
    }

    void serviceKnowsExactlyTheEightThemes()
    {
        const QStringList expected = {"dark_amber.xml",  "dark_pink.xml",  "dark_red.xml",  "dark_teal.xml",
                                      "light_amber.xml", "light_blue.xml", "light_red.xml", "light_teal.xml"};
        QCOMPARE(materialtheme::theme_files(), expected);
        QVERIFY(materialtheme::stylesheet(QStringLiteral("LIGHT_BLUE.XML"), true));
        QVERIFY(!materialtheme::stylesheet(QStringLiteral("light_blue"), true));
        QVERIFY(!materialtheme::stylesheet(QStringLiteral("No Skin.xml"), true));
        QVERIFY(!materialtheme::stylesheet(QString(), false));
    }
};

QTEST_MAIN(TestThemes)
#include "test_themes.moc"
