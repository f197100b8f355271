/*
 * Runs operations from parameter validation through to the checked result, then looks up readers
 * and writers by file name and captures messages. Small operations defined here make each stage
 * visible: one counts its runs and edits a vector in place, the other returns whatever it is
 * given. A stub reader and a stub writer are registered by global objects, so they are in the
 * registries before the first test runs. The stubs report the names and values they receive and
 * touch no file contents.
 */
#include "Tavik/Tavik.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace Tavik;

namespace
{

// Adds "amount" to every element of a float vector.
class AddOp : public ModifyOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( AddOp, 99980, ModifyOp )

    AddOp()
        : ModifyOp( "Adds a number.", new ObjectParameter( "result", "r", new FloatVectorData, FloatVectorDataTypeId ),
                    new ObjectParameter( "input", "i", new FloatVectorData, FloatVectorDataTypeId ) )
    {
        // The default is 1 and the range -10 to 10, so 11 is a value that validation must refuse.
        parameters()->addParameter( new FloatParameter( "amount", "a", 1.0f, -10.0f, 10.0f ) );
    }

    // Counts the runs of modify(), which lets a test prove that a refused operand stopped the
    // operation before any work was done.
    int calls = 0;

protected:
    // Edits the object it is handed. Whether that is the caller's input or a copy of it has been
    // settled by the "copyInput" parameter before this call.
    void modify( Object *object, const CompoundObject *operands ) override
    {
        ++calls;
        // The amount comes from the operands and not from the parameter, because operate() can be
        // given operands that differ from the stored parameter values.
        const float amount = operands->member<FloatData>( "amount", true )->readable();
        // The unchecked cast relies on the input parameter, which accepts FloatVectorData, having
        // been validated first.
        for( float &v : static_cast<FloatVectorData *>( object )->writable() )
        {
            v += amount;
        }
    }
};

// Returns whatever object "make" holds, to test the result check.
class MakeOp : public Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( MakeOp, 99981, Op )

    MakeOp() : Op( "Makes an int.", new ObjectParameter( "result", "r", new IntData, IntDataTypeId ) )
    {
        // Takes any Object, so a FloatData passes as an operand and is caught only when the result
        // is compared with the IntData result parameter.
        parameters()->addParameter( new ObjectParameter( "make", "m", new IntData( 4 ), ObjectTypeId ) );
    }

protected:
    ObjectPtr doOperation( const CompoundObject *operands ) override { return operands->members().at( "make" ); }
};

} // namespace

TEST( OpTest, ModifyOpCopiesTheInputUnlessToldNotTo )
{
    boost::intrusive_ptr<AddOp> op = new AddOp;
    EXPECT_TRUE( op->isInstanceOf( "ModifyOp" ) && op->isInstanceOf( "Op" ) && op->isInstanceOf( "Parameterised" ) );
    // The ModifyOp constructor runs before the body of AddOp's, so "input" and "copyInput" come
    // ahead of "amount".
    ASSERT_EQ( op->parameters()->orderedParameters().size(), 3u );
    EXPECT_EQ( op->parameters()->orderedParameters()[0]->name(), "input" );
    EXPECT_EQ( op->parameters()->orderedParameters()[1]->name(), "copyInput" );

    FloatVectorDataPtr input = new FloatVectorData( { 1, 2 } );
    op->inputParameter()->setValue( input );
    FloatVectorDataPtr result = runTimeCast<FloatVectorData>( op->operate() );
    ASSERT_TRUE( result );
    // With copying left at its default the result is a new object: 1 and 2 become 2 and 3 while
    // the input keeps its values.
    EXPECT_NE( result, input );
    EXPECT_EQ( result->readable(), std::vector<float>( { 2, 3 } ) );
    EXPECT_EQ( input->readable(), std::vector<float>( { 1, 2 } ) );
    // The result parameter holds the very object that was returned, not a copy.
    EXPECT_EQ( op->resultParameter()->getValue(), result.get() );

    // Without the copy, modify() works on the input itself, so result and input are one object and
    // the input now reads 2, 3.
    op->copyParameter()->setTypedValue( false );
    result = runTimeCast<FloatVectorData>( op->operate() );
    EXPECT_EQ( result, input );
    EXPECT_EQ( input->readable(), std::vector<float>( { 2, 3 } ) );
}

TEST( OpTest, OperateValidatesFirstAndTakesOperands )
{
    boost::intrusive_ptr<AddOp> op = new AddOp;
    // Setting a value does not check it; the refusal comes later, from operate().
    op->parameters()->parameter<FloatParameter>( "amount" )->setNumericValue( 11.0f );
    op->inputParameter()->setValue( new FloatVectorData( { 1 } ) );
    try
    {
        op->operate();
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Parameter \"amount\" has an invalid value : Value is not in range." );
    }
    EXPECT_EQ( op->calls, 0 );

    // The stored amount is still the invalid 11, yet this run succeeds because the given operands
    // are used in its place: 5 + -1 = 4. "copyInput" may be left out of them.
    CompoundObjectPtr operands = new CompoundObject;
    operands->members()["amount"] = new FloatData( -1.0f );
    operands->members()["input"] = new FloatVectorData( { 5 } );
    FloatVectorDataPtr result = runTimeCast<FloatVectorData>( op->operate( operands.get() ) );
    ASSERT_TRUE( result );
    EXPECT_EQ( result->readable()[0], 4.0f );
    EXPECT_EQ( op->calls, 1 );
}

TEST( OpTest, ResultsAreCheckedAgainstTheResultParameter )
{
    boost::intrusive_ptr<MakeOp> op = new MakeOp;
    EXPECT_EQ( runTimeCast<IntData>( op->operate() )->readable(), 4 );
    // The operand is acceptable to "make", so the operation does run and the error names the
    // result, not a parameter.
    op->parameters()->parameter<Parameter>( "make" )->setValue( new FloatData( 1 ) );
    try
    {
        op->operate();
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Op \"MakeOp\" made an invalid result : Object is not of type \"IntData\"." );
    }
}

TEST( OpTest, OperateAsGivesTheResultTypedOrNamesBothTypes )
{
    boost::intrusive_ptr<MakeOp> op = new MakeOp;
    IntDataPtr made = op->operateAs<IntData>();
    ASSERT_TRUE( made );
    EXPECT_EQ( made->readable(), 4 );
    // The typed form hands back the same object that the result parameter keeps.
    EXPECT_EQ( op->resultParameter()->getValue(), made.get() );
    // A base class of the result is a valid request too.
    EXPECT_EQ( op->operateAs<Data>()->typeId(), IntDataTypeId );
    try
    {
        // The made IntData satisfies the result parameter, so this error comes from the requested
        // type and names both types.
        op->operateAs<FloatData>();
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Op: the result of \"MakeOp\" is of type \"IntData\", not \"FloatData\"." );
    }

    boost::intrusive_ptr<AddOp> add = new AddOp;
    CompoundObjectPtr operands = new CompoundObject;
    operands->members()["amount"] = new FloatData( 2.0f );
    operands->members()["input"] = new FloatVectorData( { 1, 2 } );
    // Operands are passed on as in operate(): 1 + 2 = 3 and 2 + 2 = 4.
    FloatVectorDataPtr sum = add->operateAs<FloatVectorData>( operands.get() );
    ASSERT_TRUE( sum );
    EXPECT_EQ( sum->readable(), std::vector<float>( { 3, 4 } ) );
    // Validation errors come first, as from operate().
    add->parameters()->parameter<FloatParameter>( "amount" )->setNumericValue( 11.0f );
    // Called without operands, this uses the stored parameter values, where 11 is above the
    // maximum of 10.
    EXPECT_THROW( add->operateAs<FloatVectorData>(), Exception );
}

TEST( OpTest, DataInterleaveOpInterleavesAndConverts )
{
    DataInterleaveOpPtr op = new DataInterleaveOp;
    ObjectVectorPtr data = new ObjectVector;
    data->members().push_back( new FloatVectorData( { 1.5f, 2.5f, 3.5f } ) );
    data->members().push_back( new UCharVectorData( { 10, 20, 30 } ) );
    op->dataParameter()->setValue( data );
    // The target type fixes the element type of the result whatever the sources hold. Fractions
    // are cut off, so 1.5, 2.5 and 3.5 become 1, 2 and 3.
    op->targetTypeParameter()->setNumericValue( IntVectorDataTypeId );
    IntVectorDataPtr result = runTimeCast<IntVectorData>( op->operate() );
    ASSERT_TRUE( result );
    EXPECT_EQ( result->readable(), std::vector<int>( { 1, 10, 2, 20, 3, 30 } ) );

    // Long enough to cross the block boundary of the implementation.
    std::vector<float> r( 5000 ), g( 5000 );
    for( size_t i = 0; i < r.size(); ++i )
    {
        r[i] = float( i );
        g[i] = -float( i );
    }
    // The parameter holds this same ObjectVector, so replacing its members changes the operand
    // without another setValue().
    data->members() = { new FloatVectorData( r ), new FloatVectorData( g ) };
    op->targetTypeParameter()->setNumericValue( FloatVectorDataTypeId );
    FloatVectorDataPtr f = runTimeCast<FloatVectorData>( op->operate() );
    ASSERT_EQ( f->readable().size(), 10000u );
    // Element i of source k lands at 2 * i + k. For i = 4321 that is index 8642 from the first
    // vector and 8643 from the second.
    EXPECT_EQ( f->readable()[2 * 4321], 4321.0f );
    EXPECT_EQ( f->readable()[2 * 4321 + 1], -4321.0f );

    struct Case
    {
        std::vector<ObjectPtr> members;
        int target;
        const char *text;
    };
    // The cases are unequal lengths, a target that is not numeric, and a source that is not
    // numeric. The last error is raised while the source type is resolved, hence its different
    // wording.
    const Case cases[] = {
        { { new FloatVectorData( { 1 } ), new FloatVectorData( { 1, 2 } ) },
          FloatVectorDataTypeId,
          "DataInterleaveOp : Data vectors must all have the same length." },
        { { new FloatVectorData( { 1 } ) }, StringVectorDataTypeId, "DataInterleaveOp : Unsupported target type 18." },
        { { new StringVectorData( { "a" } ) },
          FloatVectorDataTypeId,
          "Unhandled data of type StringVectorData encountered by DespatchTypedData" },
    };
    for( const Case &c : cases )
    {
        data->members() = c.members;
        op->targetTypeParameter()->setNumericValue( c.target );
        try
        {
            op->operate();
            // Unlike FAIL(), this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << c.text;
        }
        catch( const InvalidArgumentException &e )
        {
            EXPECT_STREQ( e.what(), c.text );
        }
    }
}

namespace
{

// Stands in for a real format: reading opens nothing and returns the file name, which shows what
// name reached the reader.
class TextReader : public Reader
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( TextReader, 99982, Reader )
    explicit TextReader( const std::string &fileName = "" ) : Reader( "Reads words." )
    {
        fileNameParameter()->setTypedValue( fileName );
    }
    // Looks at the name alone, so a file that does not exist can be accepted.
    static bool canRead( const std::string &fileName ) { return fileName.find( "words" ) != std::string::npos; }

protected:
    ObjectPtr doOperation( const CompoundObject * ) override { return new StringData( fileName() ); }
};

class TextWriter : public Writer
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( TextWriter, 99983, Writer )
    TextWriter() : Writer( "Writes words.", StringDataTypeId ) {}
    // Judges the object and ignores the name: a StringData is accepted, an IntData is not.
    static bool canWrite( ConstObjectPtr object, const std::string & ) { return bool( runTimeCast<const StringData>( object ) ); }
    // Static because the registry creates the writer and the test sees it only as a WriterPtr.
    static std::string lastWritten;

protected:
    void doWrite( const CompoundObject *operands ) override
    {
        lastWritten = operands->member<StringData>( "object", true )->readable() + " -> " + fileName();
    }
};
std::string TextWriter::lastWritten;

// Extensions are separated by blanks and reported in lower case. "A.WRD" is found through this
// list alone, as canRead() would refuse that name.
Reader::ReaderDescription<TextReader> g_textReaderDescription( "words WRD" );
Writer::WriterDescription<TextWriter> g_textWriterDescription( "words" );

} // namespace

TEST( OpTest, ReaderAndWriterRegistriesFindByExtensionAndTest )
{
    ReaderPtr reader = Reader::create( "/tmp/some.words" );
    ASSERT_TRUE( reader );
    EXPECT_STREQ( reader->typeName(), "TextReader" );
    EXPECT_EQ( runTimeCast<StringData>( reader->read() )->readable(), "/tmp/some.words" );
    // Upper-case extensions match; without a known extension the readers are asked.
    EXPECT_TRUE( Reader::create( "A.WRD" ) );
    // This name has no extension to look up, so it is found because canRead() sees "words" in it.
    EXPECT_TRUE( Reader::create( "/tmp/words-without-extension" ) );
    {
        // The file has to exist, or the error would be about a missing file and not about its
        // format.
        std::ofstream( "/tmp/x.unknownextension" ) << "?";
    }
    try
    {
        Reader::create( "/tmp/x.unknownextension" );
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Unrecognised input file format for \"/tmp/x.unknownextension\"." );
    }
    std::remove( "/tmp/x.unknownextension" );
    // A name without a file, or a directory, is said to be one, not an unknown format.
    const std::pair<const char *, const char *> missing[] = {
        { "/tmp/tavik-no-such-file.unknownextension",
          "Failed to open file \"/tmp/tavik-no-such-file.unknownextension\". No such file." },
        { "/tmp", "Failed to open file \"/tmp\". It is a directory." },
    };
    for ( const auto &c : missing )
    {
        // EXPECT_THROW sees only the type of an exception. The inner handler therefore compares
        // the text first and then rethrows, which keeps the original type.
        EXPECT_THROW(
            {
                try
                {
                    Reader::create( c.first );
                }
                catch ( const IOException &e )
                {
                    EXPECT_STREQ( e.what(), c.second );
                    throw;
                }
            },
            IOException );
    }
    std::vector<std::string> extensions;
    // The number is the type id that TextReader declares.
    Reader::supportedExtensions( TypeId( 99982 ), extensions );
    EXPECT_EQ( extensions, std::vector<std::string>( { "words", "wrd" } ) );

    WriterPtr writer = Writer::create( new StringData( "hello" ), "out.words" );
    writer->write();
    EXPECT_EQ( TextWriter::lastWritten, "hello -> out.words" );
    // A matching extension is not enough for a writer; canWrite() must also accept the object.
    EXPECT_THROW( Writer::create( new IntData( 1 ), "out.words" ), Exception );
    try
    {
        // canWrite() would take this StringData under any name, so the refusal shows that writers
        // are not tried without a known extension.
        Writer::create( new StringData( "x" ), "out.nothing" );
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Unrecognised output file format for \"out.nothing\"." );
    }
}

TEST( OpTest, MessagesReachTheCurrentHandler )
{
    CapturingMessageHandlerPtr capture = new CapturingMessageHandler;
    {
        // The captured handler is current until the end of this block.
        MessageHandler::Scope scope( capture );
        msg( Msg::Warning, "Context", "text" );
        msg( Msg::Info, "Other", "more" );
    }
    // Sent after the scope has ended, so it must not appear among the captured messages, which
    // stay at two.
    msg( Msg::Debug, "OpTest", "after the scope: to standard error" );
    const auto messages = capture->messages();
    ASSERT_EQ( messages.size(), 2u );
    EXPECT_EQ( messages[0].level, Msg::Warning );
    EXPECT_EQ( messages[0].context, "Context" );
    EXPECT_EQ( messages[1].message, "more" );
    EXPECT_STREQ( Msg::levelAsString( Msg::Error ), "ERROR" );
    EXPECT_EQ( versionString(), "1.0.0.0" );
}
